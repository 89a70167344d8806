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
    bool online = false;
};

// The record of one id, or none for an unknown id or any database failure. The caller holds the lock.
std::optional<Library> library_by_id(sqlite3* conn, std::string_view id);

// A text with a NUL byte names no file: the system would see only the part before it.
bool has_nul(std::string_view path);

// Whether the text (escaped bytes turned back, see names.h) names an existing directory, links
// followed; never for a text with a NUL byte.
bool is_directory(const std::string& path);

// One row of "SELECT id,path,name,last_opened_at,last_scan_at,file_count,total_size ...".
Result<Library> library_from_row(const Statement& row);

// {"id","path","name","lastOpenedAt","lastScanAt","fileCount","totalSize","online"}, compact.
std::string library_to_json(const Library& library);
