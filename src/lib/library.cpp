// Library records: the row of one id, its JSON form, and what the last scan found of its folder.
#include "lib/library.h"

#include "names/names.h"

namespace {

// The column order here fixes the indices that library_from_row reads: id 0, path 1, name 2, then
// the four integers 3 to 6.
constexpr const char* SELECT_ONE =
    "SELECT id,path,name,last_opened_at,last_scan_at,file_count,total_size FROM library WHERE id=?1";
constexpr const char* SELECT_STATE = "SELECT v FROM app_state WHERE k=?1";
// An upsert, so a later scan's answer replaces the earlier one for the same key instead of failing
// on the duplicate key.
constexpr const char* UPSERT_STATE =
    "INSERT INTO app_state(k,v) VALUES(?1,?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v";
// Only "1" reads back as true in was_mount_point; "0", any other text or no row gives false.
constexpr std::string_view WAS_MOUNT_POINT = "1";
constexpr std::string_view WAS_NO_MOUNT_POINT = "0";

// The app_state key of one library, e.g. id "abc" gives "mount_point:abc".
std::string mount_point_key(std::string_view id) { return std::string(MOUNT_POINT_KEY_PREFIX) + std::string(id); }

}  // namespace

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool was_mount_point(sqlite3* conn, std::string_view id) {
    auto stmt = Statement::prepare(conn, SELECT_STATE);
    if (!stmt || !stmt->bind(1, mount_point_key(id))) return false;
    auto row = stmt->step();
    // A failed step and a step that finds no row both end here with false.
    if (!row || !*row) return false;
    auto value = stmt->text(0);
    return value && *value == WAS_MOUNT_POINT;
}

Result<void> remember_mount_point(sqlite3* conn, std::string_view id, bool mount_point) {
    Statement stmt = TRY(Statement::prepare(conn, UPSERT_STATE));
    TRY(stmt.bind(1, mount_point_key(id)));
    TRY(stmt.bind(2, mount_point ? WAS_MOUNT_POINT : WAS_NO_MOUNT_POINT));
    return stmt.run();
}

std::optional<Library> library_by_id(sqlite3* conn, std::string_view id) {
    auto stmt = Statement::prepare(conn, SELECT_ONE);
    if (!stmt || !stmt->bind(1, id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    // Reads the row the step just produced; a column of the wrong type gives none, like an unknown
    // id.
    auto library = library_from_row(*stmt);
    if (!library) return std::nullopt;
    return *std::move(library);
}

Result<Library> library_from_row(const Statement& row) {
    Library library;
    library.path = TRY(row.text(1));
    library.id = TRY(row.text(0));
    library.name = TRY(row.text(2));
    library.last_opened_at = TRY(row.integer(3));
    library.last_scan_at = TRY(row.integer(4));
    library.file_count = TRY(row.integer(5));
    library.total_size = TRY(row.integer(6));
    return library;
}

// The three texts go through json_string, the counts and times as plain decimal integers, and
// `online` as a bare boolean that also closes the object.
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
