// The scan module: the folder scan that brings a library's index in line with its folder while it
// reports scan-progress events, and the command scan_library that starts it.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/app.h"
#include "lib/result.h"

// Folder names the walk never enters, compared with the whole name, case-sensitive.
extern const std::array<std::string_view, 10> SKIP_DIRS;

// Sets the library's scan time and counts. Fails with SQLite's text; a missing row is no error.
Result<void> update_library_stats(sqlite3* conn, std::string_view id, std::int64_t last_scan_at,
                                  std::int64_t file_count, std::int64_t total_size);

// The body of a scan thread. Its outcome reaches the page as events and the log as lines; it never
// throws (a crash inside it becomes the error outcome).
void run_scan(App& app, std::string lib_id);

// The command scan_library: takes libId, starts a detached thread running run_scan, answers null at once.
void scan_library(CommandCall call);
