// Generates a library-like folder tree for benchmarks: nested folders, mixed extensions, small files.
#pragma once

#include <cstdint>
#include <filesystem>

// Writes `count` files below `root` (created as needed) and returns their total size in bytes.
std::uint64_t make_tree(const std::filesystem::path& root, std::uint64_t count);
