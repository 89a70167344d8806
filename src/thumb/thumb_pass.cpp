// The thumbnail pass of a scan: reuse of existing thumbnail files, then the missing thumbnails made in
// chunks on the data-parallel pool, each chunk saved in one transaction and reported as `thumbs` events.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <tbb/task_group.h>

#include "lib/db.h"
#include "lib/log.h"
#include "lib/progress.h"
#include "lib/text_arena.h"
#include "thumb/existing_thumbs.h"
#include "names/names.h"
#include "platform/platform.h"
#include "thumb/thumb.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* THUMBS_PHASE = "thumbs";
constexpr const char* SELECT_MISSING_SQL =
    "SELECT rel_path,hash,ext FROM asset WHERE lib_id=?1 AND thumb=0 ORDER BY rel_path";

// The rows without a thumbnail, kept compactly: in a library of a million files most rows are
// documents, sounds and the like, which never get one and are read again by every scan.
struct MissingRows {
    struct Row {
        TextRef rel_path;
        TextRef hash;
        TextRef ext;
    };
    TextArena texts;
    std::vector<Row> rows;

    std::string_view text(TextRef ref) const { return texts.view(ref); }
};

Result<MissingRows> read_missing(AppState& state, const std::string& lib_id) {
    auto conn = TRY(state.db.lock());
    Statement select = TRY(Statement::prepare(*conn, SELECT_MISSING_SQL));
    TRY(select.bind(1, lib_id));
    MissingRows missing;
    while (TRY(select.step())) {
        const TextRef rel_path = missing.texts.add(TRY(select.text_view(0)));
        const TextRef hash = missing.texts.add(TRY(select.text_view(1)));
        const TextRef ext = missing.texts.add(TRY(select.text_view(2)));
        missing.rows.push_back({rel_path, hash, ext});
    }
    return missing;
}

// What the pass found for its rows: states of thumbnail files already on disk, and the jobs left,
// N of them. Only the jobs that have a way to a thumbnail are kept, each with its place among all N:
// the others are finished without any work, but still count toward the chunks and their events.
struct Plan {
    MissingRows missing;
    std::vector<ThumbUpdate> reused;
    std::uint64_t job_count = 0;
    struct Work {
        std::uint64_t position;
        std::uint32_t row;
    };
    std::vector<Work> work;
};

Plan plan_rows(MissingRows missing, const fs::path& thumbs, bool has_ffmpeg) {
    Plan plan;
    ExistingThumbs existing(thumbs);
    for (const MissingRows::Row& row : missing.rows) existing.expect(missing.text(row.hash));
    existing.list();
    for (std::uint32_t i = 0; i < missing.rows.size(); ++i) {
        const MissingRows::Row& row = missing.rows[i];
        if (const int state = existing.state_of(missing.text(row.hash)); state != THUMB_NONE) {
            plan.reused.push_back({std::string(missing.text(row.rel_path)), state});
            continue;
        }
        if (thumb_way(missing.text(row.ext), has_ffmpeg) != ThumbWay::None) plan.work.push_back({plan.job_count, i});
        plan.job_count += 1;
    }
    plan.missing = std::move(missing);
    return plan;
}

void emit_thumbs(App& app, std::uint64_t done, std::uint64_t total) {
    emit_progress(app, THUMBS_PHASE, done, total, fmt::format(THUMBS_PROGRESS_DETAIL, done, total));
}

// What every worker of one batch of chunks reads; `finished` is the batch's own counter. A batch of one
// chunk reports its files as they finish; a longer one leaves that to replay_counts.
struct ChunkContext {
    App& app;
    const fs::path& thumbs;
    const ThumbMaker& maker;
    bool has_ffmpeg;
    std::uint64_t done_before;
    std::uint64_t total;
    bool live;
    std::atomic<std::uint64_t> finished{0};
};

// Counts one finished file of the chunk and sends the event every THUMB_PROGRESS_EVERY files.
void count_finished(ChunkContext& chunk) {
    const std::uint64_t n = chunk.finished.fetch_add(1, std::memory_order_relaxed) + 1;
    if (chunk.live && n % THUMB_PROGRESS_EVERY == 0) emit_thumbs(chunk.app, chunk.done_before + n, chunk.total);
}

// The events count_finished would have sent for the files of one chunk, in the same order.
void replay_counts(App& app, std::uint64_t done_before, std::uint64_t length, std::uint64_t total) {
    for (std::uint64_t n = THUMB_PROGRESS_EVERY; n <= length; n += THUMB_PROGRESS_EVERY)
        emit_thumbs(app, done_before + n, total);
}

// The job with its source as a path the system takes, however deep the file lies; the source stays
// reachable while `source` lives.
Result<std::optional<ThumbUpdate>> make_reachable(ChunkContext& chunk, const ThumbJob& job) {
    const ReachablePath source = TRY(reach(job.src));
    ThumbJob reachable = job;
    reachable.src = source.path();
    return chunk.maker(reachable, chunk.thumbs, chunk.has_ffmpeg);
}

// What one job came to: the thumbnail it made, or the log line of its failure.
struct JobOutcome {
    std::optional<ThumbUpdate> update;
    std::optional<std::string> failure;
};

// One job on a worker: its failure becomes its log line, its crash is caught for it alone.
JobOutcome run_job(ChunkContext& chunk, const ThumbJob& job) {
    JobOutcome outcome;
    try {
        Result<std::optional<ThumbUpdate>> made = make_reachable(chunk, job);
        if (made) outcome.update = std::move(*made);
        else outcome.failure = fmt::format(THUMB_FAILED_LOG, job.rel_path, made.error());
    } catch (...) {
        outcome.failure = fmt::format(THUMB_PANIC_LOG, job.rel_path);
    }
    count_finished(chunk);
    return outcome;
}

ThumbJob job_of(const MissingRows& missing, std::uint32_t row, const fs::path& lib_dir) {
    const MissingRows::Row& found = missing.rows[row];
    std::string rel_path(missing.text(found.rel_path));
    fs::path src = lib_dir / system_path(rel_path);
    return {std::move(rel_path), std::move(src), std::string(missing.text(found.hash)),
            std::string(missing.text(found.ext))};
}

struct PassContext {
    App& app;
    AppState& state;
    const std::string& lib_id;
    const fs::path& lib_dir;
    const fs::path& thumbs;
    const ThumbMaker& maker;
    bool has_ffmpeg;
};

// One chunk of a batch: its files' places among all jobs, and its jobs' places in the batch.
struct BatchChunk {
    std::uint64_t done_before;
    std::uint64_t length;
    std::size_t first_job;
    std::size_t end_job;
};

// Chunks are made in batches. Waking the pool for one chunk costs more than its jobs when they are
// quick (in a library of many files that fail at their first bytes, each retried by every scan), so a
// batch takes more chunks while it stays quick and fewer once it is slow: a slow batch is one chunk,
// whose files are reported as they finish. The events, log lines and writes of each chunk follow in
// chunk order, as chunk by chunk.
constexpr std::size_t MAX_BATCH_CHUNKS = 16;
constexpr auto QUICK_BATCH = std::chrono::milliseconds(4);
constexpr auto SLOW_BATCH = std::chrono::milliseconds(25);

std::size_t next_batch_chunks(std::size_t chunks, std::chrono::steady_clock::duration took) {
    if (took < QUICK_BATCH) return std::min(chunks * 2, MAX_BATCH_CHUNKS);
    if (took > SLOW_BATCH) return std::max<std::size_t>(chunks / 2, 1);
    return chunks;
}

struct Batch {
    std::vector<BatchChunk> chunks;
    std::span<const Plan::Work> work;
    std::vector<JobOutcome> outcomes;
    std::chrono::steady_clock::duration took{};

    bool live() const { return chunks.size() == 1; }
};

// The next chunks of the plan, as many as `chunks` and as there are left, from file number `at`
// and the plan's work item `next_work` on.
Batch next_batch(const Plan& plan, std::uint64_t at, std::size_t next_work, std::size_t chunks) {
    Batch batch;
    std::size_t end_work = next_work;
    for (; batch.chunks.size() < chunks && at < plan.job_count; at += batch.chunks.back().length) {
        const std::uint64_t length = std::min<std::uint64_t>(PASS_CHUNK, plan.job_count - at);
        const std::size_t first_job = end_work - next_work;
        while (end_work < plan.work.size() && plan.work[end_work].position < at + length) ++end_work;
        batch.chunks.push_back({at, length, first_job, end_work - next_work});
    }
    batch.work = std::span<const Plan::Work>(plan.work).subspan(next_work, end_work - next_work);
    return batch;
}

// Runs the batch's jobs on the pool. A batch of one chunk reports its files as they finish; the
// files without a way to a thumbnail are done as soon as they are looked at.
void run_batch(const PassContext& pass, const Plan& plan, Batch& batch) {
    ChunkContext context{pass.app, pass.thumbs, pass.maker, pass.has_ffmpeg, batch.chunks.front().done_before,
                         plan.job_count, batch.live()};
    if (batch.live())
        for (std::uint64_t idle = batch.chunks.front().length - batch.work.size(); idle > 0; --idle)
            count_finished(context);
    const auto started = std::chrono::steady_clock::now();
    batch.outcomes = map_chunk(batch.work, [&](const Plan::Work& work) {
        return run_job(context, job_of(plan.missing, work.row, pass.lib_dir));
    });
    batch.took = std::chrono::steady_clock::now() - started;
}

// The chunk's outcomes logged, checked against a forgotten library, saved in one transaction and
// reported.
Result<void> finish_chunk(const PassContext& pass, const BatchChunk& chunk, std::span<const JobOutcome> outcomes,
                          std::uint64_t total) {
    std::vector<std::string_view> failures;
    std::vector<ThumbUpdate> updates;
    for (const JobOutcome& outcome : outcomes) {
        if (outcome.failure) failures.push_back(*outcome.failure);
        if (outcome.update) updates.push_back(*outcome.update);
    }
    // One write for the chunk's failures: in a library of many broken files a write for each line
    // would keep every worker waiting for the log.
    log_errors(failures);
    TRY(stop_if_forgotten(pass.state, pass.lib_id, pass.thumbs));
    TRY(save_thumb_states(pass.state, pass.lib_id, updates));
    emit_thumbs(pass.app, chunk.done_before + chunk.length, total);
    return {};
}

Result<void> finish_batch(const PassContext& pass, const Batch& batch, std::uint64_t total) {
    for (const BatchChunk& chunk : batch.chunks) {
        if (!batch.live()) replay_counts(pass.app, chunk.done_before, chunk.length, total);
        const std::span<const JobOutcome> own(batch.outcomes.data() + chunk.first_job, chunk.end_job - chunk.first_job);
        TRY(finish_chunk(pass, chunk, own, total));
    }
    return {};
}

// While one batch is logged, saved and reported, the jobs of the next run beside it when that batch
// sends no events of its own (a batch of several chunks), so the pool does not wait for the database.
Result<void> make_chunks(const PassContext& pass, const Plan& plan) {
    const std::uint64_t total = plan.job_count;
    Batch current = next_batch(plan, 0, 0, 1);
    run_batch(pass, plan, current);
    std::size_t next_work = current.work.size();
    std::uint64_t finished = 0;
    for (;;) {
        const BatchChunk& last = current.chunks.back();
        const std::uint64_t after = last.done_before + last.length;
        Batch next = next_batch(plan, after, next_work, next_batch_chunks(current.chunks.size(), current.took));
        const bool beside = !next.chunks.empty() && !next.live();
        tbb::task_group running;
        if (beside) running.run([&] { run_batch(pass, plan, next); });
        Result<void> done = finish_batch(pass, current, total);
        if (beside) running.wait();
        if (!done) {
            // The jobs that ran beside may have written into the folder of a library forgotten meanwhile.
            if (beside) (void)stop_if_forgotten(pass.state, pass.lib_id, pass.thumbs);
            return done;
        }
        finished = after;
        if (next.chunks.empty()) break;
        if (!beside) run_batch(pass, plan, next);
        next_work += next.work.size();
        current = std::move(next);
    }
    log_write(LOG_INFO, fmt::format(THUMBS_DONE_LOG, finished));
    return {};
}

// The temporary files of thumbnails and covers in the library's thumbnail folder that no writer holds:
// what a kill stopped before its rename. Only a process that has ended leaves them (a writer of this
// one removes its own), so the first pass over a library in a process clears them all and later ones
// spare themselves the listing of every subfolder.
void remove_leftovers_once(const fs::path& thumbs) {
    static std::mutex* const mutex = new std::mutex;
    static std::set<std::string>* const cleared = new std::set<std::string>;
    {
        std::lock_guard hold(*mutex);
        if (!cleared->insert(thumbs.native()).second) return;
    }
    std::error_code ec, kind;
    for (auto it = fs::directory_iterator(thumbs, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_directory(kind)) remove_abandoned_temporaries(it->path(), "");
}

}  // namespace

Result<void> thumb_pass(App& app, AppState& state, const std::string& lib_id, const fs::path& lib_dir,
                        const fs::path& data_dir) {
    return thumb_pass_with(app, state, lib_id, lib_dir, data_dir, make_thumb);
}

Result<void> thumb_pass_with(App& app, AppState& state, const std::string& lib_id, const fs::path& lib_dir,
                             const fs::path& data_dir, const ThumbMaker& maker) {
    const fs::path thumbs = thumbs_dir(data_dir, lib_id);
    std::error_code ec;
    fs::create_directories(thumbs, ec);
    if (ec) return fail(os_error_text(ec.value()));

    TRY(stop_if_forgotten(state, lib_id, thumbs));
    remove_leftovers_once(thumbs);
    // The tools are found once per process; knowing early which files have a way to a thumbnail
    // changes nothing about what is logged when.
    const bool has_ffmpeg = ffmpeg_path().has_value();
    const Plan plan = plan_rows(TRY(read_missing(state, lib_id)), thumbs, has_ffmpeg);
    if (!plan.reused.empty()) {
        log_write(LOG_INFO, fmt::format(REUSED_THUMBS_LOG, plan.reused.size()));
        TRY(save_thumb_states(state, lib_id, plan.reused));
    }
    if (plan.job_count == 0) return {};

    log_write(LOG_INFO, fmt::format(THUMBS_TO_MAKE_LOG, plan.job_count));
    emit_thumbs(app, 0, plan.job_count);
    if (!has_ffmpeg) log_write(LOG_INFO, THUMBS_WITHOUT_FFMPEG_LOG);
    return make_chunks({app, state, lib_id, lib_dir, thumbs, maker, has_ffmpeg}, plan);
}
