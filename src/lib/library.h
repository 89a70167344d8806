// Library records: one linked folder as its row, its JSON form and the lookup by id that every command
// and the scan share. The library commands themselves sit above the modules, in app/.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/db.h"
#include "lib/result.h"

// The answer for a library id that names no library, shared by every command that looks one up.
inline constexpr const char* NO_SUCH_LIBRARY_TEXT = "库不存在";

struct Library {
    std::string id;
    std::string path;
    std::string name;
    std::int64_t last_opened_at = 0;
    std::int64_t last_scan_at = 0;
    std::int64_t file_count = 0;
    std::int64_t total_size = 0;
    // Filled in by the reader once the lock is released (check_folder of the platform): looking at the
    // folder may wait on a file system that does not answer, and nothing may hold the lock meanwhile.
    bool online = false;
};

// The record of one id, or none for an unknown id or any database failure. The caller holds the lock.
std::optional<Library> library_by_id(sqlite3* conn, std::string_view id);

// Whether the library's folder was a mount point when it was last scanned. Kept in app_state under
// MOUNT_POINT_KEY_PREFIX and the id, so that the library table keeps its columns; false without a row
// or on any failure. The caller holds the lock.
inline constexpr std::string_view MOUNT_POINT_KEY_PREFIX = "mount_point:";
bool was_mount_point(sqlite3* conn, std::string_view id);

// Remembers what this scan found; fails with SQLite's text, leaving the earlier value.
Result<void> remember_mount_point(sqlite3* conn, std::string_view id, bool mount_point);

// A text with a NUL byte names no file: the system would see only the part before it.
bool has_nul(std::string_view path);

// One row of "SELECT id,path,name,last_opened_at,last_scan_at,file_count,total_size ..."; `online` false.
Result<Library> library_from_row(const Statement& row);

// {"id","path","name","lastOpenedAt","lastScanAt","fileCount","totalSize","online"}, compact.
std::string library_to_json(const Library& library);
