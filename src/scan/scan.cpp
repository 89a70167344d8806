// The scan thread's body: look the library up, walk its folder, write the differences to the index
// under one hold of the database lock, update the library's counts, and report every stage as
// scan-progress events. Also the statistics statement.
#include <sys/stat.h>

#include <fmt/format.h>

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <system_error>

#include "categories/categories.h"
#include "lib/clock.h"
#include "lib/db.h"
#include "lib/library.h"
#include "lib/log.h"
#include "lib/progress.h"
#include "media/media.h"
#include "names/names.h"
#include "platform/platform.h"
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
constexpr std::string_view LIBRARY_LINKED = "SELECT 1 FROM library WHERE id=?1";
constexpr std::string_view UPDATE_LIBRARY_STATS =
    "UPDATE library SET last_scan_at=?2, file_count=?3, total_size=?4 WHERE id=?1";

// What step 1 hands on: the library folder (its text, as stored) and a copy of the data directory.
struct ScanTarget {
    std::shared_ptr<AppState> state;
    std::string folder;
    std::filesystem::path data_dir;
    std::int64_t last_file_count = 0;
    bool was_mount_point = false;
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
        target.was_mount_point = was_mount_point(*db, lib_id);
    }
    if (!library) return fail(NO_SUCH_LIBRARY_TEXT);
    target.folder = library->path;
    target.last_file_count = library->file_count;
    target.data_dir = target.state->data_dir;
    return target;
}

// Fails with the database text, or with the broken-lock text; nothing is written.
Result<OldIndex> read_old_index(AppState& state, const std::string& lib_id, std::int64_t expected_rows) {
    // The last scan's count is a good guess of the rows and spares the table its regrowth; a damaged
    // count cannot make it reserve more than a few million.
    constexpr std::int64_t MAX_RESERVED = 1 << 22;
    OldIndex old_index(static_cast<size_t>(std::clamp<std::int64_t>(expected_rows, 0, MAX_RESERVED)));
    auto db = TRY(state.db.lock());
    auto select = TRY(Statement::prepare(*db, SELECT_OLD_INDEX));
    TRY(select.bind(1, lib_id));
    while (TRY(select.step())) {
        const std::string_view rel_path = TRY(select.text_view(0));
        const std::int64_t size = TRY(select.integer(1));
        const std::int64_t mtime = TRY(select.integer(2));
        TRY(select.integer(3));
        old_index.insert(rel_path, size, mtime);
    }
    return old_index;
}

// Binds a text that outlives the statement's execution without SQLite taking a copy of it. An empty
// view may carry no pointer at all, which SQLite would take for NULL.
Result<void> bind_static(Statement& statement, int index, std::string_view text) {
    const char* bytes = text.empty() ? "" : text.data();
    int rc = sqlite3_bind_text(statement.raw(), index, bytes, static_cast<int>(text.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
    return {};
}

// The new and changed files in the order they are written: by rel_path, the order of the primary
// key, so that the table and its key grow at their ends instead of at random pages; and their keys,
// hashed on the pool before the lock is taken.
struct WriteOrder {
    std::vector<std::uint32_t> files;
    std::vector<ShortHash> keys;
};

WriteOrder write_order(const WalkResult& walk) {
    WriteOrder order;
    order.files.resize(walk.changed.size());
    std::iota(order.files.begin(), order.files.end(), 0u);
    tbb::parallel_sort(order.files.begin(), order.files.end(), [&walk](std::uint32_t a, std::uint32_t b) {
        return walk.rel_path(walk.changed[a]) < walk.rel_path(walk.changed[b]);
    });
    order.keys.resize(order.files.size());
    tbb::parallel_for(size_t{0}, order.files.size(), [&](size_t i) {
        order.keys[i] = short_hash_key(walk.rel_path(walk.changed[order.files[i]]));
    });
    return order;
}

// The index by hash takes the new rows in random order; past the page cache every insert would touch
// a page on disk, so a large batch of new rows drops it and builds it again at the end, in the same
// transaction: nothing outside the transaction ever sees the table without it, and a rollback
// brings it back. Rebuilding reads every row of the table, so it is only worth it when the new rows
// are at least as many as those already stored. The text must stay the schema's own.
constexpr std::string_view DROP_HASH_INDEX = "DROP INDEX idx_asset_hash";
constexpr std::string_view CREATE_HASH_INDEX = "CREATE INDEX idx_asset_hash ON asset(lib_id, hash)";
constexpr std::string_view HIGHEST_ROWID = "SELECT max(rowid) FROM asset";
constexpr std::uint64_t REBUILD_MIN_ROWS = 1000;

// The rows stored so far, from above: rowids grow by one per insert and deletions leave gaps.
Result<std::uint64_t> stored_rows_at_most(sqlite3* conn) {
    auto select = TRY(Statement::prepare(conn, HIGHEST_ROWID));
    if (!TRY(select.step()) || sqlite3_column_type(select.raw(), 0) == SQLITE_NULL) return std::uint64_t{0};
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, TRY(select.integer(0))));
}

Result<void> run_statement(sqlite3* conn, std::string_view sql) {
    auto statement = TRY(Statement::prepare(conn, sql));
    return statement.run();
}

Result<void> insert_rows(sqlite3* conn, const std::string& lib_id, const WalkResult& walk, const WriteOrder& order) {
    auto insert = TRY(Statement::prepare(conn, INSERT_ASSET));
    for (size_t i = 0; i < order.files.size(); ++i) {
        const ChangedFile& file = walk.changed[order.files[i]];
        const std::string_view rel_path = walk.rel_path(file);
        const PathParts parts = path_parts(rel_path);
        TRY(bind_static(insert, 1, lib_id));
        TRY(bind_static(insert, 2, rel_path));
        TRY(bind_static(insert, 3, parts.dir));
        TRY(bind_static(insert, 4, parts.name));
        TRY(bind_static(insert, 5, parts.ext));
        TRY(insert.bind(6, static_cast<std::int64_t>(parts.cat)));
        TRY(insert.bind(7, static_cast<std::int64_t>(file.size)));
        TRY(insert.bind(8, file.mtime));
        TRY(bind_static(insert, 9, std::string_view(order.keys[i].data(), order.keys[i].size())));
        TRY(insert.bind(10, std::int64_t{0}));
        TRY(insert.run());
        TRY(insert.reset());
    }
    return {};
}

// One transaction for every new or changed file; on error it is rolled back and nothing of it stays.
Result<void> write_changed(sqlite3* conn, const std::string& lib_id, const WalkResult& walk, const WriteOrder& order) {
    if (walk.changed.empty()) return {};
    auto transaction = TRY(Transaction::begin(conn));
    const bool rebuild = walk.new_count >= REBUILD_MIN_ROWS && walk.new_count >= TRY(stored_rows_at_most(conn));
    if (rebuild) TRY(run_statement(conn, DROP_HASH_INDEX));
    TRY(insert_rows(conn, lib_id, walk, order));
    if (rebuild) TRY(run_statement(conn, CREATE_HASH_INDEX));
    return transaction.commit();
}

// One transaction for every vanished path, in key order; on error it is rolled back and nothing of it stays.
Result<void> delete_vanished(sqlite3* conn, const std::string& lib_id, const std::vector<std::string_view>& vanished) {
    if (vanished.empty()) return {};
    auto transaction = TRY(Transaction::begin(conn));
    {
        auto remove = TRY(Statement::prepare(conn, DELETE_ASSET));
        for (std::string_view rel_path : vanished) {
            TRY(bind_static(remove, 1, lib_id));
            TRY(bind_static(remove, 2, rel_path));
            TRY(remove.run());
            TRY(remove.reset());
        }
    }
    return transaction.commit();
}

// The library may have been forgotten while its folder was walked; its rows are then gone with it, and
// nothing may bring any back. Asked under the hold of the lock that the writes keep.
Result<void> require_linked(sqlite3* conn, const std::string& lib_id) {
    auto linked = TRY(Statement::prepare(conn, LIBRARY_LINKED));
    TRY(linked.bind(1, lib_id));
    if (!TRY(linked.step())) return fail(NO_SUCH_LIBRARY_TEXT);
    return {};
}

// What the scan found of its folder: whether it is a mount point now, and whether it was one at the
// last scan (what later reads judge it by, kept only when it changes).
struct FolderFound {
    bool mount_point = false;
    bool was_mount_point = false;
};

// Fails with NO_SUCH_LIBRARY_TEXT, writing nothing, for a library that is no longer linked. Whether
// the folder is a mount point is kept with the counts, for the online check of later reads; a scan
// that finds it as before writes nothing for it, so an unchanged library costs one update.
Result<void> write_index(AppState& state, const std::string& lib_id, const WalkResult& walk,
                         const std::vector<std::string_view>& vanished, FolderFound found) {
    const WriteOrder order = write_order(walk);
    auto db = TRY(state.db.lock());
    TRY(require_linked(*db, lib_id));
    TRY(write_changed(*db, lib_id, walk, order));
    TRY(delete_vanished(*db, lib_id, vanished));
    TRY(update_library_stats(*db, lib_id, now_secs(), static_cast<std::int64_t>(walk.file_count),
                             static_cast<std::int64_t>(walk.total_size)));
    if (found.mount_point == found.was_mount_point) return {};
    return remember_mount_point(*db, lib_id, found.mount_point);
}

// The data directory by device and inode: a library that holds it (the home folder, say) must not index
// the thumbnails its own scans write there, nor the index itself.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
    return FolderIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Steps 4 to 10: the walk, the diff and the index write. The walk's tables are dropped when it
// returns, before the passes build their own. Answers the number of files found.
Result<std::uint64_t> index_library(App& app, const ScanTarget& target, const std::filesystem::path& folder,
                                    const std::string& lib_id, FolderFound found) {
    emit_progress(app, "walking", 0, 0, DETAIL_WALKING);
    OldIndex old_index = TRY(read_old_index(*target.state, lib_id, target.last_file_count));
    const WalkResult walk = walk_library(
        folder.native(), old_index,
        [&app](std::uint64_t file_count) { emit_progress(app, "walking", file_count, 0, DETAIL_WALKING); }, 0,
        folder_identity(target.data_dir));
    std::vector<std::string_view> vanished = old_index.unseen();
    tbb::parallel_sort(vanished.begin(), vanished.end());

    emit_progress(app, "indexing", 0, walk.changed.size(), DETAIL_INDEXING);
    TRY(write_index(*target.state, lib_id, walk, vanished, found));
    log_write(LOG_INFO, fmt::format(LOG_INDEX_DONE, walk.file_count, walk.changed.size(), vanished.size()));
    return walk.file_count;
}

// Each step of a scan frees what it built before the next one starts (the walk's tables, the
// decoders' buffers on every worker); that memory goes back to the system rather than staying with
// the threads that freed it while the page idles. So do the connection's cached pages, which the
// index write filled: they stay in the system's file cache, and a pass reads back the few it needs.
void hand_back_memory(AppState& state) {
    if (auto conn = state.db.lock()) sqlite3_db_release_memory(**conn);
    return_free_memory();
}

Result<void> scan_steps(App& app, const std::string& lib_id) {
    ScanTarget target = TRY(find_target(app, lib_id));
    const std::filesystem::path folder = system_path(target.folder);
    // The same rule as every read of the record: a folder that does not answer in time, or the empty
    // folder an unmounted drive left behind, is offline, and its index stays as it is.
    const FolderCheck check = check_folder({folder, target.was_mount_point});
    if (!check.online) return fail(fmt::format(FOLDER_OFFLINE, target.folder));
    log_write(LOG_INFO, fmt::format(LOG_SCAN_STARTED, target.folder));
    const std::uint64_t file_count =
        TRY(index_library(app, target, folder, lib_id, FolderFound{check.mount_point, target.was_mount_point}));
    hand_back_memory(*target.state);
    TRY(thumb_pass(app, *target.state, lib_id, folder, target.data_dir));
    hand_back_memory(*target.state);
    TRY(media_pass(app, *target.state, lib_id, folder, target.data_dir));
    hand_back_memory(*target.state);

    emit_progress(app, "done", file_count, file_count, DETAIL_DONE);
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
