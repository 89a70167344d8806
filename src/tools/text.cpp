// Unicode white-space trimming for texts that come from ffmpeg and ffprobe.
#include "tools/text.h"

#include <cstdint>

namespace {

// Length of the valid UTF-8 sequence at the front of `bytes`, or 0 when it is not one (`bad` is then the
// length of the longest prefix of a valid sequence, at least 1).
std::size_t valid_sequence(std::string_view bytes, std::size_t& bad) {
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, low = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) need = 2, high = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, low = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) need = 3, high = 0x8F;
    else return 0;
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= bytes.size()) return 0;
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        const std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) return 0;
        bad = i + 1;
    }
    return need + 1;
}

// Decodes the code point of a valid sequence of length `len`.
char32_t decode(std::string_view s, std::size_t len) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    if (len == 1) return b0;
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i]) & 0x3F);
    return cp;
}

bool is_white(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of the sequence that ends at `end` (the start is the last non-continuation byte before it).
std::size_t last_sequence_length(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    return end - start;
}

}  // namespace

std::string_view trim_white(std::string_view text) {
    while (!text.empty()) {
        std::size_t bad = 1;
        const std::size_t len = valid_sequence(text, bad);
        if (!len || !is_white(decode(text, len))) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        const std::size_t len = last_sequence_length(text, text.size());
        std::string_view tail = text.substr(text.size() - len);
        std::size_t bad = 1;
        if (valid_sequence(tail, bad) != len || !is_white(decode(tail, len))) break;
        text.remove_suffix(len);
    }
    return text;
}
