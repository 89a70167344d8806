// The bodies of the library commands.
#include "app/library_commands.h"

#include <cstdlib>
#include <system_error>

#include "categories/categories.h"
#include "lib/bounded_wait.h"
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

FolderToCheck folder_to_check(sqlite3* conn, const Library& library) {
    return FolderToCheck{system_path(library.path), was_mount_point(conn, library.id)};
}

// The record of the library opened last, with what its folder needs for its check; none when there is
// no such row or it cannot be read.
std::optional<std::pair<Library, FolderToCheck>> read_last_library(sqlite3* conn) {
    auto stmt = Statement::prepare(conn, SELECT_LAST);
    if (!stmt || !stmt->bind(1, LAST_LIBRARY_KEY)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto id = stmt->text(0);
    if (!id) return std::nullopt;
    auto library = library_by_id(conn, *id);
    if (!library) return std::nullopt;
    FolderToCheck folder = folder_to_check(conn, *library);
    return std::pair{std::move(*library), std::move(folder)};
}

}  // namespace

// The records are read under the lock and their folders looked at after it is released, all at once.
Result<std::string> list_libraries(AppState& state) {
    std::vector<Library> libraries;
    std::vector<FolderToCheck> folders;
    {
        auto db = TRY(state.db.lock());
        Statement stmt = TRY(Statement::prepare(*db, SELECT_RECENT));
        TRY(stmt.bind(1, RECENT_LIMIT));
        while (TRY(stmt.step())) libraries.push_back(TRY(library_from_row(stmt)));
        for (const Library& library : libraries) folders.push_back(folder_to_check(*db, library));
    }
    const std::vector<FolderCheck> checks = check_folders(folders);
    std::string out = "[";
    for (size_t i = 0; i < libraries.size(); ++i) {
        libraries[i].online = checks[i].online;
        if (out.size() > 1) out += ',';
        out += library_to_json(libraries[i]);
    }
    out += ']';
    return out;
}

Result<std::string> last_library(AppState& state) {
    std::optional<std::pair<Library, FolderToCheck>> last;
    {
        auto db = TRY(state.db.lock());
        last = read_last_library(*db);
    }
    if (!last) return std::string("null");
    last->first.online = check_folder(last->second).online;
    return library_to_json(last->first);
}

Result<std::optional<bool>> library_online(AppState& state, const std::string& lib_id) {
    std::optional<FolderToCheck> folder;
    {
        auto db = TRY(state.db.lock());
        if (auto library = library_by_id(*db, lib_id)) folder = folder_to_check(*db, *library);
    }
    if (!folder) return std::optional<bool>();
    return std::optional<bool>(check_folder(*folder).online);
}

// The folder is looked at without the lock held, by the rule of every read: a folder that does not
// answer is no folder to link, and neither is the empty folder that an unmounted drive left behind
// (known by what the last scan under the folder's id found, so the id is made first). Making the path
// canonical for the id waits on the same file system, which has just answered.
Result<std::string> open_library(AppState& state, const std::string& path) {
    if (has_nul(path)) return fail(NO_SUCH_FOLDER_TEXT + path);
    const std::filesystem::path folder = system_path(path);
    const FolderCheck check = check_folder({folder, false});
    if (!check.online) return fail(NO_SUCH_FOLDER_TEXT + path);
    auto id = run_bounded<std::string>(folder.native(), [path] { return library_id(path); });
    if (!id) return fail(NO_SUCH_FOLDER_TEXT + path);
    const std::string name = library_name(path);
    bool mount_point = false;
    {
        auto db = TRY(state.db.lock());
        mount_point = was_mount_point(*db, *id);
    }
    if (mount_point && !check.mount_point && !check_folder({folder, true}).online) return fail(NO_SUCH_FOLDER_TEXT + path);

    auto db = TRY(state.db.lock());
    TRY(execute(*db, UPSERT_LIBRARY, {*id, path, name}, now_secs()));
    TRY(execute(*db, UPSERT_LAST, {LAST_LIBRARY_KEY, *id}));
    auto library = library_by_id(*db, *id);
    if (!library) return fail(READ_BACK_FAILED_TEXT);
    library->online = true;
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

// open_file hands the path to the opener, a child process, without looking at it; reveal looks at it,
// within the bound that every look at a library's file system keeps. A path longer than PATH_MAX gets
// the system's text for a name too long: no file manager could be shown such a file.
Result<std::string> reveal(const std::string& path) {
    if (has_nul(path)) return fail(NUL_IN_PATH_TEXT);
    TRY(reveal_path(TRY(canonical_within_bound(system_path(path)))));
    return std::string("null");
}
