// Library records: the row of one id, its JSON form, and whether its folder is online.
#include "lib/library.h"

#include <filesystem>
#include <system_error>

#include "names/names.h"

namespace {

constexpr const char* SELECT_ONE =
    "SELECT id,path,name,last_opened_at,last_scan_at,file_count,total_size FROM library WHERE id=?1";

}  // namespace

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// A text with a NUL byte names no file: the system would see only the part before it.
bool is_directory(const std::string& path) {
    if (has_nul(path)) return false;
    std::error_code error;
    return std::filesystem::is_directory(system_path(path), error);
}

std::optional<Library> library_by_id(sqlite3* conn, std::string_view id) {
    auto stmt = Statement::prepare(conn, SELECT_ONE);
    if (!stmt || !stmt->bind(1, id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto library = library_from_row(*stmt);
    if (!library) return std::nullopt;
    return *std::move(library);
}

Result<Library> library_from_row(const Statement& row) {
    Library library;
    library.path = TRY(row.text(1));
    library.online = is_directory(library.path);
    library.id = TRY(row.text(0));
    library.name = TRY(row.text(2));
    library.last_opened_at = TRY(row.integer(3));
    library.last_scan_at = TRY(row.integer(4));
    library.file_count = TRY(row.integer(5));
    library.total_size = TRY(row.integer(6));
    return library;
}

std::string library_to_json(const Library& library) {
    std::string out = "{\"id\":" + json_string(library.id) + ",\"path\":" + json_string(library.path) +
                      ",\"name\":" + json_string(library.name);
    out += ",\"lastOpenedAt\":" + std::to_string(library.last_opened_at);
    out += ",\"lastScanAt\":" + std::to_string(library.last_scan_at);
    out += ",\"fileCount\":" + std::to_string(library.file_count);
    out += ",\"totalSize\":" + std::to_string(library.total_size);
    out += library.online ? ",\"online\":true}" : ",\"online\":false}";
    return out;
}
