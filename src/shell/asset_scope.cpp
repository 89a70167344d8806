// The asset protocol's allow-list of folders, matched on normalised paths with every link resolved,
// the private data directory inside them, and the scope's data-directory variables.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "platform/platform.h"
#include "shell/shell.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RECURSIVE_SUFFIX = "/**";
constexpr const char* BAD_PATTERN_TEXT = "asset scope pattern \"{}\" is neither an absolute path nor one ending in /**";

// Whether `inner` is `outer` or lies below it; both normalised, absolute.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

// The path with every link resolved as far as it exists; the lexical form when that fails.
fs::path resolved(const fs::path& path) {
    auto real = resolve_links(path);
    return real ? *real : path;
}

}  // namespace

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

std::optional<fs::path> AssetAllowList::checked(const fs::path& file) const {
    auto lexical = normalise_absolute(file.string());
    if (!lexical) return std::nullopt;
    // Resolved from the path as requested, not from its lexical form: "link/.." goes where the
    // system would take it. One name at a time, so that a file deeper than PATH_MAX resolves too.
    auto resolved_file = resolve_links(file);
    if (!resolved_file) return std::nullopt;
    const fs::path real = *resolved_file;
    std::vector<Entry> entries;
    {
        std::lock_guard hold(mutex_);
        entries = entries_;
    }
    // The entries as written first: resolving an entry's links touches its drive, which may not
    // answer, and a request for another folder must not wait for that.
    auto inside_some = [&](const fs::path& candidate) {
        for (const Entry& entry : entries)
            if (entry.recursive ? is_within(candidate, entry.path) : candidate == entry.path) return true;
        for (const Entry& entry : entries) {
            fs::path root = resolved(entry.path);
            if (entry.recursive ? is_within(candidate, root) : candidate == root) return true;
        }
        return false;
    };
    if (!inside_some(*lexical) || !inside_some(real)) return std::nullopt;
    if (is_private(real)) return std::nullopt;
    return real;
}

std::string AssetAllowList::entry_holding(const fs::path& file) const {
    auto lexical = normalise_absolute(file.string());
    if (!lexical) return {};
    std::lock_guard hold(mutex_);
    const Entry* deepest = nullptr;
    for (const Entry& entry : entries_) {
        bool hit = entry.recursive ? is_within(*lexical, entry.path) : *lexical == entry.path;
        if (hit && (!deepest || entry.path.native().size() > deepest->path.native().size())) deepest = &entry;
    }
    return deepest ? deepest->path.string() : std::string();
}

void AssetAllowList::keep_private(const fs::path& folder, std::vector<std::string> served) {
    std::lock_guard hold(mutex_);
    private_ = PrivateFolder{folder, std::move(served)};
}

// Looks for the private folder among the resolved path's folders, from the deepest up; the name below
// it must be one of the served ones. A folder that cannot be looked at (a path too long for the
// system, one that went away meanwhile) is passed over.
bool AssetAllowList::is_private(const fs::path& resolved) const {
    std::optional<PrivateFolder> folder;
    {
        std::lock_guard hold(mutex_);
        folder = private_;
    }
    struct stat own {};
    if (!folder || ::stat(folder->path.c_str(), &own) != 0) return false;
    std::vector<fs::path> names(resolved.begin(), resolved.end());
    fs::path prefix;
    std::vector<fs::path> prefixes;
    for (const fs::path& name : names) prefixes.push_back(prefix /= name);
    for (std::size_t at = prefixes.size(); at-- > 0;) {
        struct stat info {};
        if (::stat(prefixes[at].c_str(), &info) != 0 || info.st_dev != own.st_dev || info.st_ino != own.st_ino) continue;
        if (at + 1 >= names.size()) return true;
        const std::string below = names[at + 1].string();
        return std::find(folder->served.begin(), folder->served.end(), below) == folder->served.end();
    }
    return false;
}
