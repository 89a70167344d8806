// Library records and the library commands: list, last, open, forget, thumbnail root, open and reveal
// a file, and the frame of load_payload.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app.h"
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

// One row of "SELECT id,path,name,last_opened_at,last_scan_at,file_count,total_size ...".
Result<Library> library_from_row(const Statement& row);

// {"id","path","name","lastOpenedAt","lastScanAt","fileCount","totalSize","online"}, compact.
std::string library_to_json(const Library& library);

// The command bodies; each answers its value as JSON text or an error text.
Result<std::string> list_libraries(AppState& state);
Result<std::string> last_library(AppState& state);
Result<std::string> open_library(AppState& state, const std::string& path);
Result<std::string> forget_library(AppState& state, const std::string& lib_id);
Result<std::string> thumb_root(AppState& state, const std::string& lib_id);
Result<std::string> load_payload(App& app, AppState& state, const std::string& lib_id);
Result<std::string> open_file(const std::string& path);
Result<std::string> reveal(const std::string& path);
