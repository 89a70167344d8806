// The frame every preview command shares: the path-form check, the library lookup, the previews folder,
// preview keys, path texts for the page, and how a crashed job is described and a failure logged.
#include <sys/stat.h>

#include <fmt/format.h>

#include <string>
#include <typeinfo>

#include "lib/library.h"
#include "lib/log.h"
#include "media/media.h"
#include "scan/scan.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* PREVIEW_FAILED_LOG = "预览失败 {} : {}";

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned min_second = 0x80, max_second = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) min_second = 0xA0;
        if (lead == 0xED) max_second = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) min_second = 0x90;
        if (lead == 0xF4) max_second = 0x8F;
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    if (byte(i + 1) < min_second || byte(i + 1) > max_second) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

bool rel_path_form_ok(std::string_view rel_path) {
    if (rel_path.starts_with('/')) return false;
    bool first = true;
    std::size_t start = 0;
    while (start <= rel_path.size()) {
        std::size_t end = rel_path.find('/', start);
        if (end == std::string_view::npos) end = rel_path.size();
        const std::string_view part = rel_path.substr(start, end - start);
        // Only the very first part may not be "."; empty parts and later "." parts are harmless.
        if (part == ".." || (first && part == ".")) return false;
        first = false;
        start = end + 1;
    }
    return true;
}

Result<ResolvedAsset> resolve_asset(AppState& state, std::string_view lib_id, std::string_view rel_path) {
    if (!rel_path_form_ok(rel_path)) return fail(BAD_PATH_TEXT);
    std::optional<Library> library;
    {
        auto conn = TRY(state.db.lock());
        library = library_by_id(*conn, lib_id);
    }
    if (!library) return fail(NO_LIBRARY_TEXT);
    // Joined as sent, not rebuilt from its parts: the key and the file test see the same text.
    fs::path full_path = fs::path(library->path) / fs::path(std::string(rel_path));
    std::error_code ec;
    if (!fs::is_regular_file(full_path, ec)) return fail(OFFLINE_TEXT);
    return ResolvedAsset{std::move(full_path), previews_dir(state.data_dir, lib_id)};
}

fs::path previews_dir(const fs::path& data_dir, std::string_view lib_id) {
    return data_dir / "previews" / fs::path(std::string(lib_id));
}

std::string preview_key(const fs::path& full_path, std::string_view rel_path) {
    struct stat info {};
    long long seconds = 0;
    if (::stat(full_path.c_str(), &info) == 0 && info.st_mtim.tv_sec > 0) seconds = info.st_mtim.tv_sec;
    return fmt::format("{}-{}", short_hash(rel_path), seconds);
}

std::string describe_crashed_job(std::string_view task, std::exception_ptr crash) {
    try {
        std::rethrow_exception(crash);
    } catch (const std::exception& error) {
        return fmt::format("task {} panicked with message \"{}\"", task, error.what());
    } catch (...) {
        return fmt::format("task {} panicked", task);
    }
}

std::string path_text(const fs::path& path) {
    const std::string& raw = path.native();
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t length = utf8_sequence_length(raw, i);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            ++i;
        } else {
            text.append(raw, i, length);
            i += length;
        }
    }
    return text;
}

std::string lower_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = name.substr(dot + 1);
    // ASCII folding is enough here: every extension the category table and the decoders know is ASCII,
    // so a fuller Unicode lower-casing could not change any decision taken from the result.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

void log_preview_failure(std::string_view rel_path, std::string_view text) {
    log_error(fmt::format(fmt::runtime(PREVIEW_FAILED_LOG), rel_path, text));
}
