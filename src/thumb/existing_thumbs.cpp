// Existing thumbnail files, found from one listing of each busy subfolder of the thumbnail folder,
// or asked of the file system file by file where a listing would not give the same answer.
#include "thumb/existing_thumbs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "thumb/thumb.h"

namespace fs = std::filesystem;

namespace {

// Below this many rows in a subfolder, two lookups per row cost less than reading its whole listing.
constexpr std::uint32_t LISTING_MIN_ROWS = 32;
constexpr std::size_t HASH_DIGITS = 16;
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The key of a hash of 16 lower-case hexadecimal digits, the only form a scan writes; none for any
// other text, which is then asked of the file system as it stands.
std::optional<std::uint64_t> hash_key(std::string_view hash) {
    if (hash.size() != HASH_DIGITS) return std::nullopt;
    std::uint64_t key = 0;
    for (char c : hash) {
        const int digit = hex_value(c);
        if (digit < 0) return std::nullopt;
        key = key << 4 | static_cast<std::uint64_t>(digit);
    }
    return key;
}

unsigned subfolder_of(std::uint64_t key) { return static_cast<unsigned>(key >> 56); }

bool exists_followed(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

enum class NameKind { Jpg, Svg, Other, NearMiss };

// A thumbnail's name is its hash, a dot and jpg or svg. A name that differs from that form only in
// letter case would be found by a lookup on a file system that ignores case, so it spoils the listing.
NameKind name_kind(std::string_view name, std::uint64_t& key) {
    if (name.size() != HASH_DIGITS + 4) return NameKind::Other;
    const std::string_view suffix = name.substr(HASH_DIGITS);
    const std::optional<std::uint64_t> parsed = hash_key(name.substr(0, HASH_DIGITS));
    if (parsed && suffix == ".jpg") return key = *parsed, NameKind::Jpg;
    if (parsed && suffix == ".svg") return key = *parsed, NameKind::Svg;
    const bool hex = std::all_of(name.begin(), name.begin() + HASH_DIGITS,
                                 [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    return hex && (iequals(suffix, ".jpg") || iequals(suffix, ".svg")) ? NameKind::NearMiss : NameKind::Other;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

void ExistingThumbs::expect(std::string_view hash) {
    if (const std::optional<std::uint64_t> key = hash_key(hash)) ++expected_[subfolder_of(*key)];
}

void ExistingThumbs::list() {
    for (unsigned subfolder = 0; subfolder < expected_.size(); ++subfolder)
        if (expected_[subfolder] >= LISTING_MIN_ROWS) listed_[subfolder] = list_subfolder(subfolder);
    std::sort(jpg_.begin(), jpg_.end());
    std::sort(svg_.begin(), svg_.end());
}

// False when the listing cannot stand for the lookups (the folder cannot be read, or holds a name
// that only a case-blind lookup would match); its rows are then asked one by one.
bool ExistingThumbs::list_subfolder(unsigned subfolder) {
    const std::string name{HEX_DIGITS[subfolder >> 4], HEX_DIGITS[subfolder & 15]};
    std::unique_ptr<DIR, DirCloser> dir(::opendir((thumbs_ / name).c_str()));
    // No such folder: every lookup below it would find nothing either.
    if (!dir) return errno == ENOENT || errno == ENOTDIR;
    std::vector<std::uint64_t> jpg, svg;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return false;
            break;
        }
        std::uint64_t key = 0;
        const NameKind kind = name_kind(entry->d_name, key);
        if (kind == NameKind::NearMiss) return false;
        if (kind == NameKind::Other || subfolder_of(key) != subfolder) continue;
        // A link counts only when it leads somewhere, as the lookup by path follows it.
        struct stat info {};
        if ((entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) &&
            ::fstatat(::dirfd(dir.get()), entry->d_name, &info, 0) != 0)
            continue;
        (kind == NameKind::Jpg ? jpg : svg).push_back(key);
    }
    jpg_.insert(jpg_.end(), jpg.begin(), jpg.end());
    svg_.insert(svg_.end(), svg.begin(), svg.end());
    return true;
}

int ExistingThumbs::state_of(std::string_view hash) const {
    const std::optional<std::uint64_t> key = hash_key(hash);
    if (key && listed_[subfolder_of(*key)]) {
        if (std::binary_search(jpg_.begin(), jpg_.end(), *key)) return THUMB_JPG;
        if (std::binary_search(svg_.begin(), svg_.end(), *key)) return THUMB_SVG;
        return THUMB_NONE;
    }
    if (exists_followed(thumb_path(thumbs_, hash, "jpg"))) return THUMB_JPG;
    if (exists_followed(thumb_path(thumbs_, hash, "svg"))) return THUMB_SVG;
    return THUMB_NONE;
}
