// The scan thread's body: look the library up, walk its folder, write the differences to the index
// under one hold of the database lock, update the library's counts, and report every stage as
// scan-progress events. Also the statistics statement.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "lib/clock.h"
#include "lib/db.h"
#include "lib/library.h"
#include "lib/log.h"
#include "lib/progress.h"
#include "media/media.h"
#include "names/names.h"
#include "scan/scan.h"
#include "scan/walk.h"
#include "thumb/thumb.h"

namespace {

constexpr const char FOLDER_OFFLINE[] = "目录不在线：{}";
constexpr const char SCAN_CRASHED[] = "扫描线程异常终止";
constexpr const char LOG_SCAN_STARTED[] = "开始扫描 {}";
constexpr const char LOG_INDEX_DONE[] = "索引完成：{} 个文件，新增/变更 {}，移除 {}";
constexpr const char LOG_SCAN_FAILED[] = "扫描失败：{}";

constexpr std::string_view DETAIL_WALKING = "正在遍历目录…";
constexpr std::string_view DETAIL_INDEXING = "写入索引…";
constexpr std::string_view DETAIL_DONE = "完成";

constexpr std::string_view SELECT_OLD_INDEX = "SELECT rel_path,size,mtime,thumb FROM asset WHERE lib_id=?1";
constexpr std::string_view INSERT_ASSET =
    "INSERT INTO asset(lib_id,rel_path,dir,name,ext,cat,size,mtime,hash,thumb)\n"
    "         VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)\n"
    "         ON CONFLICT(lib_id,rel_path) DO UPDATE SET\n"
    "         size=excluded.size, mtime=excluded.mtime, thumb=?10, media=NULL";
constexpr std::string_view DELETE_ASSET = "DELETE FROM asset WHERE lib_id=?1 AND rel_path=?2";
constexpr std::string_view UPDATE_LIBRARY_STATS =
    "UPDATE library SET last_scan_at=?2, file_count=?3, total_size=?4 WHERE id=?1";

// What step 1 hands on: the library folder (its text, as stored) and a copy of the data directory.
struct ScanTarget {
    std::shared_ptr<AppState> state;
    std::string folder;
    std::filesystem::path data_dir;
    std::int64_t last_file_count = 0;
};

Result<ScanTarget> find_target(App& app, const std::string& lib_id) {
    ScanTarget target;
    target.state = app.state();
    // Setup registers the state before any command runs; its absence is no expected failure.
    if (!target.state) return fail(SCAN_CRASHED);
    std::optional<Library> library;
    {
        auto db = TRY(target.state->db.lock());
        library = library_by_id(*db, lib_id);
    }
    if (!library) return fail(NO_SUCH_LIBRARY_TEXT);
    target.folder = library->path;
    target.last_file_count = library->file_count;
    target.data_dir = target.state->data_dir;
    return target;
}

bool is_online(const std::filesystem::path& folder) {
    // A NUL would cut the path short and test another folder.
    if (folder.native().find('\0') != std::string::npos) return false;
    std::error_code error;
    return std::filesystem::is_directory(folder, error);
}

// Fails with the database text, or with the broken-lock text; nothing is written.
Result<OldIndex> read_old_index(AppState& state, const std::string& lib_id, std::int64_t expected_rows) {
    OldIndex old_index;
    // The last scan's count is a good guess of the rows and spares the map its rehashing; a damaged
    // count cannot make it reserve more than a few million.
    constexpr std::int64_t MAX_RESERVED = 1 << 22;
    if (expected_rows > 0) old_index.reserve(static_cast<size_t>(std::min(expected_rows, MAX_RESERVED)));
    auto db = TRY(state.db.lock());
    auto select = TRY(Statement::prepare(*db, SELECT_OLD_INDEX));
    TRY(select.bind(1, lib_id));
    while (TRY(select.step())) {
        std::string rel_path = TRY(select.text(0));
        OldEntry entry;
        entry.size = TRY(select.integer(1));
        entry.mtime = TRY(select.integer(2));
        TRY(select.integer(3));
        old_index.insert_or_assign(std::move(rel_path), entry);
    }
    return old_index;
}

// Binds a text that outlives the statement's execution without SQLite taking a copy of it.
Result<void> bind_static(Statement& statement, int index, const std::string& text) {
    int rc = sqlite3_bind_text(statement.raw(), index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
    return {};
}

// One transaction for every new or changed file; on error it is rolled back and nothing of it stays.
Result<void> write_changed(sqlite3* conn, const std::string& lib_id, const std::vector<ScannedFile>& changed) {
    if (changed.empty()) return {};
    auto transaction = TRY(Transaction::begin(conn));
    {
        auto insert = TRY(Statement::prepare(conn, INSERT_ASSET));
        for (const ScannedFile& file : changed) {
            TRY(bind_static(insert, 1, lib_id));
            TRY(bind_static(insert, 2, file.rel_path));
            TRY(bind_static(insert, 3, file.dir));
            TRY(bind_static(insert, 4, file.name));
            TRY(bind_static(insert, 5, file.ext));
            TRY(insert.bind(6, static_cast<std::int64_t>(file.cat)));
            TRY(insert.bind(7, static_cast<std::int64_t>(file.size)));
            TRY(insert.bind(8, file.mtime));
            TRY(bind_static(insert, 9, file.hash));
            TRY(insert.bind(10, std::int64_t{0}));
            TRY(insert.run());
            TRY(insert.reset());
        }
    }
    return transaction.commit();
}

// One transaction for every vanished path; on error it is rolled back and nothing of it stays.
Result<void> delete_vanished(sqlite3* conn, const std::string& lib_id, const std::vector<std::string>& vanished) {
    if (vanished.empty()) return {};
    auto transaction = TRY(Transaction::begin(conn));
    {
        auto remove = TRY(Statement::prepare(conn, DELETE_ASSET));
        for (const std::string& rel_path : vanished) {
            TRY(remove.bind(1, lib_id));
            TRY(remove.bind(2, rel_path));
            TRY(remove.run());
            TRY(remove.reset());
        }
    }
    return transaction.commit();
}

Result<void> write_index(AppState& state, const std::string& lib_id, const WalkResult& walk,
                         const std::vector<std::string>& vanished) {
    auto db = TRY(state.db.lock());
    TRY(write_changed(*db, lib_id, walk.changed));
    TRY(delete_vanished(*db, lib_id, vanished));
    return update_library_stats(*db, lib_id, now_secs(), static_cast<std::int64_t>(walk.file_count),
                                static_cast<std::int64_t>(walk.total_size));
}

Result<void> scan_steps(App& app, const std::string& lib_id) {
    ScanTarget target = TRY(find_target(app, lib_id));
    const std::filesystem::path folder = system_path(target.folder);
    if (!is_online(folder)) return fail(fmt::format(FOLDER_OFFLINE, target.folder));
    log_write(LOG_INFO, fmt::format(LOG_SCAN_STARTED, target.folder));
    emit_progress(app, "walking", 0, 0, DETAIL_WALKING);

    OldIndex old_index = TRY(read_old_index(*target.state, lib_id, target.last_file_count));
    WalkResult walk = walk_library(folder.native(), old_index, [&app](std::uint64_t file_count) {
        emit_progress(app, "walking", file_count, 0, DETAIL_WALKING);
    });
    std::vector<std::string> vanished;
    for (const auto& [rel_path, entry] : old_index) {
        if (!entry.seen) vanished.push_back(rel_path);
    }

    emit_progress(app, "indexing", 0, walk.changed.size(), DETAIL_INDEXING);
    TRY(write_index(*target.state, lib_id, walk, vanished));
    log_write(LOG_INFO, fmt::format(LOG_INDEX_DONE, walk.file_count, walk.changed.size(), vanished.size()));

    TRY(thumb_pass(app, *target.state, lib_id, folder, target.data_dir));
    TRY(media_pass(app, *target.state, lib_id, folder, target.data_dir));

    emit_progress(app, "done", walk.file_count, walk.file_count, DETAIL_DONE);
    return {};
}

void report_failure(App& app, const std::string& error) {
    log_error(fmt::format(LOG_SCAN_FAILED, error));
    emit_progress(app, "error", 0, 0, error);
}

}  // namespace

Result<void> update_library_stats(sqlite3* conn, std::string_view id, std::int64_t last_scan_at,
                                  std::int64_t file_count, std::int64_t total_size) {
    auto update = TRY(Statement::prepare(conn, UPDATE_LIBRARY_STATS));
    TRY(update.bind(1, id));
    TRY(update.bind(2, last_scan_at));
    TRY(update.bind(3, file_count));
    TRY(update.bind(4, total_size));
    return update.run();
}

void run_scan(App& app, std::string lib_id) {
    std::string error;
    try {
        auto outcome = scan_steps(app, lib_id);
        if (outcome) return;
        error = std::move(outcome).error();
    } catch (...) {
        // A crash anywhere in the scan; a lock held while it unwound is broken for good.
        error = SCAN_CRASHED;
    }
    try {
        report_failure(app, error);
    } catch (...) {
        // Nothing is left to tell: the thread must not take the process down with it.
    }
}
