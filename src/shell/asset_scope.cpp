// The asset protocol's URL rules (asset and tree forms) and its allow-list of folders, matched on
// normalised paths with every link resolved.
#include <fmt/format.h>

#include "shell/shell.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RECURSIVE_SUFFIX = "/**";
constexpr const char* BAD_PATTERN_TEXT = "asset scope pattern \"{}\" is neither an absolute path nor one ending in /**";

// The characters a URI component keeps as they are (those of JavaScript's encodeURIComponent).
bool keeps_as_is(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_component(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (keeps_as_is(c))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether `inner` is `outer` or lies below it; both normalised, absolute.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

// The path with every link resolved as far as it exists; the lexical form when that fails.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::weakly_canonical(path, error);
    return error ? path : real;
}

}  // namespace

std::string asset_url_path(std::string_view path) { return encode_component(path); }

std::string tree_url_path(std::string_view path) {
    std::string text(path);
    for (char& c : text)
        if (c == '\\') c = '/';
    std::string out = text.starts_with('/') ? "%2F" : "";
    std::string_view rest = text;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    bool first = true;
    while (true) {
        auto slash = rest.find('/');
        if (!first) out += '/';
        out += encode_component(rest.substr(0, slash));
        first = false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

std::optional<std::string> asset_path_from_url(std::string_view url_rest) {
    std::string out;
    for (std::size_t at = 0; at < url_rest.size(); ++at) {
        if (url_rest[at] != '%') {
            out += url_rest[at];
            continue;
        }
        if (at + 2 >= url_rest.size()) return std::nullopt;
        int high = hex_value(url_rest[at + 1]);
        int low = hex_value(url_rest[at + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        char c = static_cast<char>(high * 16 + low);
        if (c == '\0') return std::nullopt;
        out += c;
        at += 2;
    }
    return out;
}

std::optional<fs::path> normalise_absolute(std::string_view path) {
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    fs::path out = "/";
    for (std::string_view part : parts) out /= part;
    return out;
}

std::vector<std::string> resolve_scope(const std::vector<std::string>& scope, const fs::path& data_dir) {
    std::vector<std::string> out;
    for (std::string entry : scope) {
        for (std::string_view variable : {"$APPLOCALDATA", "$APPDATA"}) {
            if (entry.starts_with(variable)) entry = data_dir.string() + entry.substr(variable.size());
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Result<void> AssetAllowList::add_pattern(std::string_view pattern) {
    bool recursive = pattern.ends_with(RECURSIVE_SUFFIX);
    std::string_view folder = recursive ? pattern.substr(0, pattern.size() - RECURSIVE_SUFFIX.size()) : pattern;
    if (folder.empty() && recursive) folder = "/";
    auto normalised = normalise_absolute(folder);
    if (!normalised || folder.find('*') != std::string_view::npos)
        return fail(fmt::format(fmt::runtime(BAD_PATTERN_TEXT), pattern));
    std::lock_guard hold(mutex_);
    entries_.push_back(Entry{*normalised, recursive});
    return {};
}

bool AssetAllowList::allows(const fs::path& file) const {
    auto lexical = normalise_absolute(file.string());
    if (!lexical) return false;
    fs::path real = resolved(*lexical);
    std::vector<Entry> entries;
    {
        std::lock_guard hold(mutex_);
        entries = entries_;
    }
    auto inside_some = [&](const fs::path& candidate) {
        for (const Entry& entry : entries) {
            fs::path root = resolved(entry.path);
            bool hit = entry.recursive ? is_within(candidate, entry.path) || is_within(candidate, root)
                                       : candidate == entry.path || candidate == root;
            if (hit) return true;
        }
        return false;
    };
    return inside_some(*lexical) && inside_some(real);
}
