// The bodies of the library commands.
#include "app/library_commands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "categories/categories.h"
#include "lib/clock.h"
#include "lib/db.h"
#include "lib/library.h"
#include "lib/log.h"
#include "names/names.h"
#include "platform/platform.h"
#include "thumb/thumb.h"
#include "viewer/viewer.h"

namespace {

constexpr const char* SELECT_RECENT =
    "SELECT id,path,name,last_opened_at,last_scan_at,file_count,total_size\n"
    "         FROM library ORDER BY last_opened_at DESC LIMIT ?1";
constexpr const char* SELECT_LAST = "SELECT v FROM app_state WHERE k=?1";
constexpr const char* UPSERT_LIBRARY =
    "INSERT INTO library(id,path,name,last_opened_at) VALUES(?1,?2,?3,?4)\n"
    "         ON CONFLICT(id) DO UPDATE SET path=excluded.path, name=excluded.name, "
    "last_opened_at=excluded.last_opened_at";
constexpr const char* UPSERT_LAST =
    "INSERT INTO app_state(k,v) VALUES(?1,?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v";
constexpr const char* DELETE_ASSETS = "DELETE FROM asset WHERE lib_id=?1";
constexpr const char* DELETE_LIBRARY = "DELETE FROM library WHERE id=?1";

constexpr const char* LAST_LIBRARY_KEY = "last_library";
constexpr std::int64_t RECENT_LIMIT = 12;

constexpr const char* NO_SUCH_FOLDER_TEXT = "目录不存在：";
constexpr const char* READ_BACK_FAILED_TEXT = "写入后读不回库记录";

constexpr const char* NUL_IN_PATH_TEXT = "路径含有 NUL 字符";

// The folder's own name: the last component after trailing slashes; the whole text when there is
// none ("/" or a path ending in "..").
std::string library_name(const std::string& path) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (last.empty() || last == "/" || last == ".." || last == ".") return path;
    return std::string(last);
}

// Removes a library's folder below the data directory only for a single plain name.
bool is_plain_name(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos && !has_nul(id);
}

Result<void> execute(sqlite3* conn, const char* sql, std::initializer_list<std::string_view> texts,
                     std::optional<std::int64_t> last_integer = std::nullopt) {
    Statement stmt = TRY(Statement::prepare(conn, sql));
    int index = 1;
    for (std::string_view text : texts) TRY(stmt.bind(index++, text));
    if (last_integer) TRY(stmt.bind(index, *last_integer));
    return stmt.run();
}

}  // namespace

Result<std::string> list_libraries(AppState& state) {
    auto db = TRY(state.db.lock());
    Statement stmt = TRY(Statement::prepare(*db, SELECT_RECENT));
    TRY(stmt.bind(1, RECENT_LIMIT));
    std::string out = "[";
    while (TRY(stmt.step())) {
        if (out.size() > 1) out += ',';
        out += library_to_json(TRY(library_from_row(stmt)));
    }
    out += ']';
    return out;
}

Result<std::string> last_library(AppState& state) {
    auto db = TRY(state.db.lock());
    auto stmt = Statement::prepare(*db, SELECT_LAST);
    if (!stmt || !stmt->bind(1, LAST_LIBRARY_KEY)) return std::string("null");
    auto row = stmt->step();
    if (!row || !*row) return std::string("null");
    auto id = stmt->text(0);
    if (!id) return std::string("null");
    auto library = library_by_id(*db, *id);
    return library ? library_to_json(*library) : std::string("null");
}

Result<std::string> open_library(AppState& state, const std::string& path) {
    if (!is_directory(path)) return fail(NO_SUCH_FOLDER_TEXT + path);
    const std::string id = library_id(path);
    const std::string name = library_name(path);

    auto db = TRY(state.db.lock());
    TRY(execute(*db, UPSERT_LIBRARY, {id, path, name}, now_secs()));
    TRY(execute(*db, UPSERT_LAST, {LAST_LIBRARY_KEY, id}));
    auto library = library_by_id(*db, id);
    if (!library) return fail(READ_BACK_FAILED_TEXT);
    return library_to_json(*library);
}

Result<std::string> forget_library(AppState& state, const std::string& lib_id) {
    auto db = TRY(state.db.lock());
    TRY(execute(*db, DELETE_ASSETS, {lib_id}));
    TRY(execute(*db, DELETE_LIBRARY, {lib_id}));
    if (is_plain_name(lib_id)) {
        std::error_code ignored;
        std::filesystem::remove_all(thumbs_dir(state.data_dir, lib_id), ignored);
        std::filesystem::remove_all(previews_dir(state.data_dir, lib_id), ignored);
    }
    return std::string("null");
}

Result<std::string> thumb_root(AppState& state, const std::string& lib_id) {
    return json_string(path_text(thumbs_dir(state.data_dir, lib_id)));
}

Result<std::string> open_file(const std::string& path) {
    if (has_nul(path)) return fail(NUL_IN_PATH_TEXT);
    TRY(open_path(system_path(path)));
    return std::string("null");
}

Result<std::string> reveal(const std::string& path) {
    if (has_nul(path)) return fail(NUL_IN_PATH_TEXT);
    // realpath refuses a path longer than PATH_MAX with the system's text for a name too long, which
    // is the answer then: no file manager could be shown such a file.
    char resolved[PATH_MAX];
    if (!::realpath(system_path(path).c_str(), resolved)) return fail(os_error_text(errno));
    TRY(reveal_path(resolved));
    return std::string("null");
}
