// Private to the scan module: the walk of a library folder and its diff against the old index.
// The walk reads metadata only (never file contents) and touches no database. A library may hold a
// million files, so the old index and the list of new and changed files keep their paths in arenas
// of bytes rather than as a string (and a map node) each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text_arena.h"

// One row of the old index. `seen` marks the rows the walk found again: the walk's seen set only
// matters for paths of the old index, so a flag there replaces a set of every path found.
struct OldEntry {
    TextRef rel_path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    bool seen = false;
};

// rel_path → (size, mtime) of every row of the library as it stood before the walk: an open-addressing
// table of entry numbers over the entries and one arena of their paths.
class OldIndex {
public:
    explicit OldIndex(std::size_t expected_rows = 0);

    // A path entered twice keeps its later size and time.
    void insert(std::string_view rel_path, std::int64_t size, std::int64_t mtime);
    // The row of the path; null when the old index does not hold it.
    OldEntry* find(std::string_view rel_path);
    std::size_t size() const { return entries_.size(); }
    // The paths the walk did not mark seen, in the order they were entered; they point into the index.
    std::vector<std::string_view> unseen() const;

private:
    std::size_t slot_of(std::string_view rel_path) const;
    void grow();

    TextArena paths_;
    std::vector<OldEntry> entries_;
    std::vector<std::uint32_t> slots_;  // entry number + 1; 0 marks a free slot
};

// One new or changed file, kept in walk order until it is written.
struct ChangedFile {
    TextRef rel_path;
    bool is_new = false;  // not in the old index at all
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

struct WalkResult {
    TextArena paths;  // the rel_path texts of `changed`
    std::vector<ChangedFile> changed;
    std::uint64_t new_count = 0;
    std::uint64_t file_count = 0;
    std::uint64_t total_size = 0;

    std::string_view rel_path(const ChangedFile& file) const { return paths.view(file.rel_path); }
};

// A folder by its device and inode, so that it is recognised however the walk reaches it: by a link
// given as the root, by another spelling of its path, or through a bind mount.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// Called each time a new or changed file makes file_count a multiple of 500.
using WalkProgress = std::function<void(std::uint64_t file_count)>;

// Walks `root`, the folder's own bytes (followed when it is a link; no link below it is followed), marks
// the old index's rows it finds and collects new and changed files, their paths as text (names.h).
// Unreadable folders and entries are passed over; depth has no limit. `workers` threads walk at once
// (0: one per processor, at most eight); `progress` is called from any of them, one call at a time,
// in the order of the counts. The folder `never_enter` (the application's own data directory) is
// never entered, and a root that is that folder or lies inside it finds nothing.
WalkResult walk_library(const std::string& root, OldIndex& old_index, const WalkProgress& progress,
                        size_t workers = 0, std::optional<FolderIdentity> never_enter = std::nullopt);

// What a file's row takes from its path: the folder part, the name, the lower-case extension and the
// category. `dir` and `name` point into `rel_path`.
struct PathParts {
    std::string_view dir;
    std::string_view name;
    std::string ext;
    unsigned cat = 0;
};
PathParts path_parts(std::string_view rel_path);
