// The thumbnail pass of a scan: reuse of existing thumbnail files, then the missing thumbnails made in
// chunks on the data-parallel pool, each chunk saved in one transaction and reported as `thumbs` events.
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "lib/db.h"
#include "lib/log.h"
#include "lib/progress.h"
#include "names/names.h"
#include "platform/platform.h"
#include "thumb/thumb.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* THUMBS_PHASE = "thumbs";
constexpr const char* SELECT_MISSING_SQL =
    "SELECT rel_path,hash,ext FROM asset WHERE lib_id=?1 AND thumb=0 ORDER BY rel_path";

struct MissingRow {
    std::string rel_path;
    std::string hash;
    std::string ext;
};

Result<std::vector<MissingRow>> read_missing(AppState& state, const std::string& lib_id) {
    auto conn = TRY(state.db.lock());
    Statement select = TRY(Statement::prepare(*conn, SELECT_MISSING_SQL));
    TRY(select.bind(1, lib_id));
    std::vector<MissingRow> rows;
    while (TRY(select.step())) rows.push_back({TRY(select.text(0)), TRY(select.text(1)), TRY(select.text(2))});
    return rows;
}

bool exists_followed(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// What the pass found for its rows: states of thumbnail files already on disk, and the jobs left.
struct Plan {
    std::vector<ThumbUpdate> reused;
    std::vector<ThumbJob> jobs;
};

Plan plan_rows(std::vector<MissingRow> rows, const fs::path& lib_dir, const fs::path& thumbs) {
    Plan plan;
    for (MissingRow& row : rows) {
        if (exists_followed(thumb_path(thumbs, row.hash, "jpg"))) {
            plan.reused.push_back({std::move(row.rel_path), THUMB_JPG});
        } else if (exists_followed(thumb_path(thumbs, row.hash, "svg"))) {
            plan.reused.push_back({std::move(row.rel_path), THUMB_SVG});
        } else {
            fs::path src = lib_dir / system_path(row.rel_path);
            plan.jobs.push_back({std::move(row.rel_path), std::move(src), std::move(row.hash), std::move(row.ext)});
        }
    }
    return plan;
}

void emit_thumbs(App& app, std::uint64_t done, std::uint64_t total) {
    emit_progress(app, THUMBS_PHASE, done, total, fmt::format(THUMBS_PROGRESS_DETAIL, done, total));
}

// What every worker of one chunk reads; `finished` is the chunk's own counter.
struct ChunkContext {
    App& app;
    const fs::path& thumbs;
    const ThumbMaker& maker;
    bool has_ffmpeg;
    std::uint64_t done_before;
    std::uint64_t total;
    std::atomic<std::uint64_t> finished{0};
};

// The job with its source as a path the system takes, however deep the file lies; the source stays
// reachable while `source` lives.
Result<std::optional<ThumbUpdate>> make_reachable(ChunkContext& chunk, const ThumbJob& job) {
    const ReachablePath source = TRY(reach(job.src));
    ThumbJob reachable = job;
    reachable.src = source.path();
    return chunk.maker(reachable, chunk.thumbs, chunk.has_ffmpeg);
}

// One job on a worker: its failure is logged, its crash is caught for it alone.
std::optional<ThumbUpdate> run_job(ChunkContext& chunk, const ThumbJob& job) {
    std::optional<ThumbUpdate> update;
    try {
        Result<std::optional<ThumbUpdate>> made = make_reachable(chunk, job);
        if (made) update = std::move(*made);
        else log_error(fmt::format(THUMB_FAILED_LOG, job.rel_path, made.error()));
    } catch (...) {
        log_error(fmt::format(THUMB_PANIC_LOG, job.rel_path));
    }
    const std::uint64_t n = chunk.finished.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % THUMB_PROGRESS_EVERY == 0) emit_thumbs(chunk.app, chunk.done_before + n, chunk.total);
    return update;
}

Result<void> make_chunks(App& app, AppState& state, const std::string& lib_id, const fs::path& thumbs,
                         const std::vector<ThumbJob>& jobs, const ThumbMaker& maker, bool has_ffmpeg) {
    const std::uint64_t total = jobs.size();
    std::uint64_t finished = 0;
    for (std::size_t start = 0; start < jobs.size(); start += PASS_CHUNK) {
        const std::span<const ThumbJob> slice(jobs.data() + start, std::min(PASS_CHUNK, jobs.size() - start));
        ChunkContext chunk{app, thumbs, maker, has_ffmpeg, finished, total};
        const std::vector<std::optional<ThumbUpdate>> results =
            map_chunk(slice, [&](const ThumbJob& job) { return run_job(chunk, job); });
        std::vector<ThumbUpdate> updates;
        for (const std::optional<ThumbUpdate>& result : results)
            if (result) updates.push_back(*result);
        TRY(save_thumb_states(state, lib_id, updates));
        finished += slice.size();
        emit_thumbs(app, finished, total);
    }
    log_write(LOG_INFO, fmt::format(THUMBS_DONE_LOG, finished));
    return {};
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

    Plan plan = plan_rows(TRY(read_missing(state, lib_id)), lib_dir, thumbs);
    if (!plan.reused.empty()) {
        log_write(LOG_INFO, fmt::format(REUSED_THUMBS_LOG, plan.reused.size()));
        TRY(save_thumb_states(state, lib_id, plan.reused));
    }
    if (plan.jobs.empty()) return {};

    log_write(LOG_INFO, fmt::format(THUMBS_TO_MAKE_LOG, plan.jobs.size()));
    emit_thumbs(app, 0, plan.jobs.size());
    const bool has_ffmpeg = ffmpeg_path().has_value();
    if (!has_ffmpeg) log_write(LOG_INFO, THUMBS_WITHOUT_FFMPEG_LOG);
    return make_chunks(app, state, lib_id, thumbs, plan.jobs, maker, has_ffmpeg);
}
