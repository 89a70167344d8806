// The media-information pass of a scan: the audio and video files without facts, probed in chunks on
// the data-parallel pool, each chunk committed in one transaction and reported as `media` events.
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "lib/db.h"
#include "lib/log.h"
#include "lib/progress.h"
#include "media/media.h"
#include "names/names.h"
#include "platform/platform.h"
#include "thumb/thumb.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

namespace {

// Event name for every progress event of this pass, both the per-step and the per-chunk ones.
constexpr const char* MEDIA_PHASE = "media";
// Category codes held in the asset table's cat column: only rows with one of these two are listed,
// and a row equal to CATEGORY_AUDIO becomes an audio job.
constexpr std::int64_t CATEGORY_AUDIO = 3;
constexpr std::int64_t CATEGORY_VIDEO = 2;
// Lists rows whose media is still NULL, so a file that already has a record (the failure record
// "{}" included) is not probed again. Ordering by rel_path keeps the chunks in a stable order.
constexpr const char* SELECT_UNPROBED_SQL =
    "SELECT rel_path,hash,cat FROM asset\n"
    "         WHERE lib_id=?1 AND media IS NULL AND cat IN (?2,?3) ORDER BY rel_path";
// Keyed by the same library and rel_path pair that the select returned, so each update lands on
// the row it came from.
constexpr const char* UPDATE_MEDIA_SQL = "UPDATE asset SET media=?3 WHERE lib_id=?1 AND rel_path=?2";

// Holds the database lock only while listing. Each source path is lib_dir joined with the stored
// text turned back into system bytes by system_path, so names with escaped bytes reach the real
// file.
Result<std::vector<MediaJob>> read_unprobed(AppState& state, const std::string& lib_id, const fs::path& lib_dir) {
    auto conn = TRY(state.db.lock());
    Statement select = TRY(Statement::prepare(*conn, SELECT_UNPROBED_SQL));
    TRY(select.bind(1, lib_id));
    TRY(select.bind(2, CATEGORY_AUDIO));
    TRY(select.bind(3, CATEGORY_VIDEO));
    std::vector<MediaJob> jobs;
    while (TRY(select.step())) {
        MediaJob job;
        job.rel_path = TRY(select.text(0));
        job.hash = TRY(select.text(1));
        // Any other listed category, which here can only be the video one, makes a video job.
        job.is_audio = TRY(select.integer(2)) == CATEGORY_AUDIO;
        job.src = lib_dir / system_path(job.rel_path);
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// The chunk's texts in one transaction, also when there are none. On error nothing of it stays.
Result<void> write_media(AppState& state, const std::string& lib_id, const std::vector<MediaUpdate>& updates) {
    auto conn = TRY(state.db.lock());
    Transaction transaction = TRY(Transaction::begin(*conn));
    {
        // Prepared in its own block so the statement is destroyed before commit runs.
        Statement update = TRY(Statement::prepare(*conn, UPDATE_MEDIA_SQL));
        for (const MediaUpdate& u : updates) {
            TRY(update.bind(1, lib_id));
            TRY(update.bind(2, u.rel_path));
            TRY(update.bind(3, u.media));
            TRY(update.run());
            // Reset after each row so the one prepared statement can take the next row's bindings.
            TRY(update.reset());
        }
    }
    return transaction.commit();
}

void emit_media(App& app, std::uint64_t done, std::uint64_t total) {
    emit_progress(app, MEDIA_PHASE, done, total, fmt::format(MEDIA_PROGRESS_DETAIL, done, total));
}

// Any filesystem error is swallowed and counts as "not a file", so failed_job treats an unreadable
// path as gone.
bool is_file_now(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// Shared by reference among all workers of one chunk. The references borrow probe_chunks'
// arguments and live only for that chunk.
struct ChunkContext {
    App& app;
    const fs::path& thumbs;
    const MediaProber& prober;
    std::uint64_t done_before;
    std::uint64_t total;
    // Counts the jobs of this chunk finished on any worker; relaxed ordering suffices because only
    // the count is read.
    std::atomic<std::uint64_t> finished{0};
};

// A failed or crashed probe of a file that is still there stores "{}"; of a file that went, nothing.
std::optional<MediaUpdate> failed_job(const MediaJob& job, const std::string& line) {
    // A vanished file yields no update, so its media stays NULL and a later scan lists it again if
    // it returns.
    if (!is_file_now(job.src)) return std::nullopt;
    log_error(line);
    return MediaUpdate{job.rel_path, PROBE_FAILED_MEDIA, std::nullopt};
}

std::optional<MediaUpdate> run_job(ChunkContext& chunk, const MediaJob& listed) {
    std::optional<MediaUpdate> update;
    // The source as a path the system takes however deep the file lies, valid while `source` lives;
    // when its folders cannot be opened, the file counts as gone.
    Result<ReachablePath> source = reach(listed.src);
    // A copy whose src is replaced only when reach succeeded. On failure it keeps the listed path,
    // which failed_job then checks.
    MediaJob job = listed;
    if (source) job.src = source->path();
    try {
        // A failed reach takes the same route as a failed probe: logged and stored as "{}" only if
        // the file is still there.
        Result<MediaUpdate> probed = source ? chunk.prober(job, chunk.thumbs) : fail(source.error());
        if (probed) update = std::move(*probed);
        else update = failed_job(job, fmt::format(MEDIA_FAILED_LOG, job.rel_path, probed.error()));
    } catch (...) {
        update = failed_job(job, fmt::format(MEDIA_PANIC_LOG, job.rel_path));
    }
    // n includes this job. With done_before 200 and n 25, the event reports 225 of total.
    const std::uint64_t n = chunk.finished.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % MEDIA_PROGRESS_EVERY == 0) emit_media(chunk.app, chunk.done_before + n, chunk.total);
    return update;
}

// Chunks run one after another and the jobs within a chunk run in parallel. Each chunk is
// committed before the next starts, so a failed write stops the pass with the earlier chunks kept.
Result<void> probe_chunks(App& app, AppState& state, const std::string& lib_id, const fs::path& thumbs,
                          const std::vector<MediaJob>& jobs, const MediaProber& prober) {
    const std::uint64_t total = jobs.size();
    std::uint64_t finished = 0;
    // Slices of at most PASS_CHUNK jobs; if PASS_CHUNK were 10, 25 jobs would run as 10, 10 and 5.
    for (std::size_t start = 0; start < jobs.size(); start += PASS_CHUNK) {
        const std::span<const MediaJob> slice(jobs.data() + start, std::min(PASS_CHUNK, jobs.size() - start));
        // A fresh context per chunk restarts the atomic count at 0, while done_before carries the
        // jobs of earlier chunks.
        ChunkContext chunk{app, thumbs, prober, finished, total};
        std::vector<std::optional<MediaUpdate>> results =
            map_chunk(slice, [&](const MediaJob& job) { return run_job(chunk, job); });
        std::vector<MediaUpdate> updates;
        std::vector<ThumbUpdate> covers;
        for (std::optional<MediaUpdate>& result : results) {
            // An empty result means the file vanished: no text and no cover is written for it.
            if (!result) continue;
            if (result->cover) covers.push_back({result->rel_path, *result->cover});
            updates.push_back(std::move(*result));
        }
        // Runs even when updates is empty, committing an empty transaction.
        TRY(write_media(state, lib_id, updates));
        TRY(save_thumb_states(state, lib_id, covers));  // only after the texts are committed
        // Counts every job of the slice, vanished ones included, so the last event reports total
        // of total.
        finished += slice.size();
        // Emitted after every chunk whatever the step, so progress also moves when a chunk ends
        // between steps.
        emit_media(app, finished, total);
    }
    log_write(LOG_INFO, fmt::format(MEDIA_DONE_LOG, finished));
    return {};
}

}  // namespace

// Uses probe_media as the prober; media_pass_with accepts any prober with the same call shape.
Result<void> media_pass(App& app, AppState& state, const std::string& lib_id, const fs::path& lib_dir,
                        const fs::path& data_dir) {
    return media_pass_with(app, state, lib_id, lib_dir, data_dir, probe_media);
}

Result<void> media_pass_with(App& app, AppState& state, const std::string& lib_id, const fs::path& lib_dir,
                             const fs::path& data_dir, const MediaProber& prober) {
    // Without both tools the pass succeeds having written nothing, leaving every row NULL for a
    // scan that has them.
    if (!ffprobe_path() || !ffmpeg_path()) {
        log_write(LOG_INFO, MEDIA_SKIPPED_LOG);
        return {};
    }
    const std::vector<MediaJob> jobs = TRY(read_unprobed(state, lib_id, lib_dir));
    // An empty list returns with no log line and no progress event.
    if (jobs.empty()) return {};
    log_write(LOG_INFO, fmt::format(MEDIA_TO_READ_LOG, jobs.size()));
    // The cover thumbnails go to the library's folder under data_dir.
    return probe_chunks(app, state, lib_id, thumbs_dir(data_dir, lib_id), jobs, prober);
}
