// Private to the scan module: the walk of a library folder and its diff against the old index.
// The walk reads metadata only (never file contents) and touches no database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// One row of the old index. `seen` marks the rows the walk found again: the walk's seen set only
// matters for paths of the old index, so a flag there replaces a set of every path found.
struct OldEntry {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    bool seen = false;
};
using OldIndex = std::unordered_map<std::string, OldEntry>;

// One new or changed file, kept in walk order until it is written.
struct ScannedFile {
    std::string rel_path;
    std::string dir;
    std::string name;
    std::string ext;
    std::string hash;
    unsigned cat = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

struct WalkResult {
    std::vector<ScannedFile> changed;
    std::uint64_t file_count = 0;
    std::uint64_t total_size = 0;
};

// Called each time a new or changed file makes file_count a multiple of 500.
using WalkProgress = std::function<void(std::uint64_t file_count)>;

// Walks `root`, the folder's own bytes (followed when it is a link; no link below it is followed), marks
// the old index's rows it finds and collects new and changed files, their paths as text (names.h).
// Unreadable folders and entries are passed over; depth has no limit.
WalkResult walk_library(const std::string& root, OldIndex& old_index, const WalkProgress& progress);

// Splits a relative path into a ScannedFile with its folder, name, extension, key and category.
ScannedFile scanned_file(std::string rel_path, std::uint64_t size, std::int64_t mtime);
