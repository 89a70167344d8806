// The scan module: the category table and path keys, library ids, and the folder scan that brings a
// library's index in line with its folder while it reports scan-progress events.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/app.h"
#include "lib/result.h"

// One row of the category table. Its index in CATEGORIES is the value stored in asset.cat.
struct Category {
    std::string_view code;
    std::string_view name;
    std::string_view color;
    std::span<const std::string_view> ext_list;
};

// The ten categories. The row order is part of the stored format and never changes.
extern const std::array<Category, 10> CATEGORIES;
inline constexpr unsigned CATEGORY_OTHER = 9;

// The index of the first row that lists `ext` (lower case, no dot), compared byte for byte; 9 otherwise.
unsigned category_of(std::string_view ext);

// The first 16 lower-case hex digits of the MD5 digest of the text's bytes.
std::string short_hash(std::string_view text);

// short_hash of the folder's canonical path text; of the path as given when it cannot be canonicalised.
std::string library_id(std::string_view path);

// The bytes as UTF-8 text, every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing of UTF-8 text (ASCII takes a fast path).
std::string lower_case(std::string_view text);

// Folder names the walk never enters, compared with the whole name, case-sensitive.
extern const std::array<std::string_view, 10> SKIP_DIRS;

// The payload of the event scan-progress.
struct ScanProgress {
    std::string_view phase;  // walking, indexing, thumbs, media, done, error
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string_view detail;
};

inline constexpr std::string_view SCAN_PROGRESS_EVENT = "scan-progress";

// {"phase":…,"done":…,"total":…,"detail":…}, compact, in this key order.
std::string scan_progress_to_json(const ScanProgress& progress);

// Sends one scan-progress event to every web view; callable from any thread. A failure is dropped.
void emit_progress(App& app, std::string_view phase, std::uint64_t done, std::uint64_t total,
                   std::string_view detail);

// Sets the library's scan time and counts. Fails with SQLite's text; a missing row is no error.
Result<void> update_library_stats(sqlite3* conn, std::string_view id, std::int64_t last_scan_at,
                                  std::int64_t file_count, std::int64_t total_size);

// The body of a scan thread. Its outcome reaches the page as events and the log as lines; it never
// throws (a crash inside it becomes the error outcome).
void run_scan(App& app, std::string lib_id);

// The command scan_library: takes libId, starts a detached thread running run_scan, answers null at once.
void scan_library(CommandCall call);
