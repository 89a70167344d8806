// Library ids: the path key of a folder's canonical path, so one folder has one id however it is named.
#include <climits>
#include <cstdlib>

#include "scan/scan.h"

namespace {
// The bytes read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (valid && length >= 3) {
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            if (c == 0xE0 && c1 < 0xA0) valid = false;
            if (c == 0xED && c1 > 0x9F) valid = false;
            if (c == 0xF0 && c1 < 0x90) valid = false;
            if (c == 0xF4 && c1 > 0x8F) valid = false;
        }
        if (!valid) {
            out += "\xEF\xBF\xBD";
            ++i;
            // A broken sequence counts as one replacement up to the next byte that could start a character.
            while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 && c >= 0xC2 && c <= 0xF4) ++i;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}
}  // namespace

std::string library_id(std::string_view path) {
    std::string given(path);
    char resolved[PATH_MAX];
    if (given.find('\0') == std::string::npos && ::realpath(given.c_str(), resolved)) {
        return short_hash(lossy_utf8(resolved));
    }
    return short_hash(given);
}
