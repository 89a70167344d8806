// A real index database for tests and benchmarks: library.db in a temporary data directory with
// the application's schema, registered with an App the way start-up registers it.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/app.h"
#include "lib/db.h"

// The schema script and the migration to version 1, as start-up runs them.
inline constexpr const char TEST_INDEX_SCHEMA[] = R"(
CREATE TABLE IF NOT EXISTS library(id TEXT PRIMARY KEY, path TEXT NOT NULL, name TEXT NOT NULL,
  last_opened_at INTEGER NOT NULL DEFAULT 0, last_scan_at INTEGER NOT NULL DEFAULT 0,
  file_count INTEGER NOT NULL DEFAULT 0, total_size INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS asset(lib_id TEXT NOT NULL, rel_path TEXT NOT NULL, dir TEXT NOT NULL,
  name TEXT NOT NULL, ext TEXT NOT NULL, cat INTEGER NOT NULL, size INTEGER NOT NULL,
  mtime INTEGER NOT NULL, hash TEXT NOT NULL, thumb INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (lib_id, rel_path));
CREATE INDEX IF NOT EXISTS idx_asset_lib ON asset(lib_id);
CREATE INDEX IF NOT EXISTS idx_asset_hash ON asset(lib_id, hash);
CREATE TABLE IF NOT EXISTS app_state(k TEXT PRIMARY KEY, v TEXT NOT NULL);
ALTER TABLE asset ADD COLUMN media TEXT;
PRAGMA user_version = 1;
)";

// Opens <data_dir>/library.db with the schema and registers it with `app`; aborts on failure, which
// in a test means the machine, not the code under test, is broken.
inline std::shared_ptr<AppState> open_test_index(App& app, const std::filesystem::path& data_dir) {
    sqlite3* conn = nullptr;
    std::string file = (data_dir / "library.db").string();
    if (sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_busy_timeout(conn, 5000);
    if (!exec_batch(conn, "PRAGMA journal_mode='WAL'; PRAGMA synchronous='NORMAL';")) std::abort();
    if (!exec_batch(conn, TEST_INDEX_SCHEMA)) std::abort();
    auto state = std::make_shared<AppState>(data_dir, conn);
    app.manage(state);
    return app.state();
}

// Adds a library row for `path` under `id`, as linking a folder does.
inline void add_test_library(sqlite3* conn, const std::string& id, const std::string& path, const std::string& name) {
    auto insert = Statement::prepare(conn, "INSERT INTO library(id,path,name,last_opened_at) VALUES(?1,?2,?3,1)");
    if (!insert || !insert->bind(1, id) || !insert->bind(2, path) || !insert->bind(3, name) || !insert->run())
        std::abort();
}
