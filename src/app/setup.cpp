// Start-up: data directory, log, database connection, schema, migration, category re-sync, and the
// registration of the application state.
#include "app/setup.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <system_error>

#include "categories/categories.h"
#include "lib/db.h"
#include "lib/log.h"
#include "platform/platform.h"
#include "tools/tools.h"

#ifndef SQLITE_OPEN_EXRESCODE
#define SQLITE_OPEN_EXRESCODE 0x02000000
#endif

namespace {

constexpr const char* START_LINE_FORMAT = "=== 启动 · 数据目录 {} ===";
constexpr const char* NUL_IN_PATH_TEXT = "数据库路径含有 NUL 字符";

constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS library (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  last_opened_at INTEGER NOT NULL DEFAULT 0,
  last_scan_at INTEGER NOT NULL DEFAULT 0,
  file_count INTEGER NOT NULL DEFAULT 0,
  total_size INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS asset (
  lib_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  dir TEXT NOT NULL,
  name TEXT NOT NULL,
  ext TEXT NOT NULL,
  cat INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  hash TEXT NOT NULL,
  thumb INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (lib_id, rel_path)
);
CREATE INDEX IF NOT EXISTS idx_asset_lib ON asset(lib_id);
CREATE INDEX IF NOT EXISTS idx_asset_hash ON asset(lib_id, hash);
CREATE TABLE IF NOT EXISTS app_state (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
)sql";

constexpr const char* MIGRATION_TO_1_SQL = "ALTER TABLE asset ADD COLUMN media TEXT; PRAGMA user_version = 1;";

constexpr const char* LISTED_CATEGORY_FUNCTION = "listed_category";
constexpr const char* RESYNC_SQL = "UPDATE asset SET cat=listed_category(ext) WHERE listed_category(ext)<>cat";

// The category of every listed extension; an extension listed twice keeps its later row, as one
// update per extension in table order would leave it.
const std::unordered_map<std::string_view, std::int64_t>& listed_categories() {
    static const auto listed = [] {
        std::unordered_map<std::string_view, std::int64_t> map;
        for (std::size_t index = 0; index < CATEGORIES.size(); ++index) {
            for (std::string_view ext : CATEGORIES[index].ext_list) map.insert_or_assign(ext, index);
        }
        return map;
    }();
    return listed;
}

// listed_category(ext): compared as the column's texts compare, byte for byte over their whole
// length; a value that is not text (a blob of the same bytes included) is listed under no row.
void listed_category_sql(sqlite3_context* context, int, sqlite3_value** args) {
    if (sqlite3_value_type(args[0]) != SQLITE_TEXT) return sqlite3_result_null(context);
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
    const std::string_view ext(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
    const auto& listed = listed_categories();
    const auto found = listed.find(ext);
    if (found == listed.end()) return sqlite3_result_null(context);
    sqlite3_result_int64(context, found->second);
}

Result<void> update_listed_categories(sqlite3* conn) {
    Transaction transaction = TRY(Transaction::begin(conn));
    {
        Statement update = TRY(Statement::prepare(conn, RESYNC_SQL));
        TRY(update.run());
    }  // the statement is finalised before the commit
    return transaction.commit();
}

// Opens library.db with the flags this SQLite supports; extended result codes either way.
Result<sqlite3*> open_database(const std::filesystem::path& file) {
    const std::string& text = file.native();
    if (std::memchr(text.data(), '\0', text.size())) return fail(NUL_IN_PATH_TEXT);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const bool has_exrescode = sqlite3_libversion_number() >= 3037000;
    if (has_exrescode) flags |= SQLITE_OPEN_EXRESCODE;
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(text.c_str(), &conn, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string error = db_error_text(conn, rc);
        if (conn) sqlite3_close_v2(conn);
        return fail(std::move(error));
    }
    if (!has_exrescode) sqlite3_extended_result_codes(conn, 1);
    sqlite3_busy_timeout(conn, 5000);
    return conn;
}

Result<std::int64_t> schema_version(sqlite3* conn) {
    Statement stmt = TRY(Statement::prepare(conn, "PRAGMA user_version"));
    if (!TRY(stmt.step())) return std::int64_t{0};
    return TRY(stmt.integer(0));
}

// Pragmas, schema, migration and re-sync on an open connection; the caller closes it on error.
Result<void> prepare_database(sqlite3* conn) {
    TRY(exec_batch(conn, "PRAGMA journal_mode='WAL'"));
    TRY(exec_batch(conn, "PRAGMA synchronous='NORMAL'"));
    // SQLite's default page cache of 2 MiB is far below what a scan of a large library writes and
    // reads in one go (a million rows are some 200 MB of table and key pages); 32 MiB keeps the
    // pages being filled in memory. It changes no result.
    TRY(exec_batch(conn, "PRAGMA cache_size=-32768"));
    TRY(exec_batch(conn, SCHEMA_SQL));
    if (TRY(schema_version(conn)) < 1) TRY(exec_batch(conn, MIGRATION_TO_1_SQL));
    TRY(resync_categories(conn));
    return {};
}

}  // namespace

Result<void> resync_categories(sqlite3* conn) {
    // One pass over the table instead of one per extension: the function answers the category an
    // extension is listed under, and NULL for one no row lists, which compares unequal to nothing.
    constexpr int FLAGS = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
    int rc = sqlite3_create_function_v2(conn, LISTED_CATEGORY_FUNCTION, 1, FLAGS, nullptr, listed_category_sql,
                                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(db_error_text(conn, rc));
    Result<void> done = update_listed_categories(conn);
    // Removing it once its statement is finalised leaves the connection as it was.
    sqlite3_create_function_v2(conn, LISTED_CATEGORY_FUNCTION, 1, FLAGS, nullptr, nullptr, nullptr, nullptr, nullptr);
    return done;
}

void prepare_process() { start_child_guard(); }

Result<void> setup_app(App& app, const std::filesystem::path& data_dir) {
    tune_allocator();
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) return fail(error.message() + ": " + data_dir.string());
    if (!std::filesystem::is_directory(data_dir)) {
        return fail(std::make_error_code(std::errc::not_a_directory).message() + ": " + data_dir.string());
    }

    const std::filesystem::path logs = data_dir / "logs";
    std::filesystem::create_directories(logs, error);  // a log folder that cannot be made leaves the log unwritten
    set_log_path(logs / "app.log");
    log_write(LOG_INFO, fmt::format(fmt::runtime(START_LINE_FORMAT), data_dir.string()));

    sqlite3* conn = TRY(open_database(data_dir / "library.db"));
    if (auto prepared = prepare_database(conn); !prepared) {
        sqlite3_close_v2(conn);
        return prepared;
    }
    app.manage(std::make_shared<AppState>(data_dir, conn));
    return {};
}
