// bench_scan [N] [DIR]: on one tree (DIR, or a fresh temporary tree of N files, default 100,000),
// round by round beside find(1) walking it with metadata: the first scan into an empty index and an
// unchanged rescan, each in a process of its own so that its peak memory is its own, with where the
// time went (walk, index write, thumbnail pass); then load_payload (build and write) beside its bare
// SELECT. Prints the best time of each side and the ratios to find.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/library_commands.h"
#include "lib/library.h"
#include "pass_bench_support.h"
#include "scan/scan.h"
#include "support/index_db.h"
#include "support/temp_dir.h"
#include "tree_gen.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* LIB_ID = bench::BENCH_LIB_ID;
constexpr std::uint64_t LARGE_TREE = 500000;

using Clock = std::chrono::steady_clock;

void run_find(const std::string& dir) {
    bench::run_quietly({"find", dir, "-type", "f", "-printf", "%s %T@ %p\n"});
}

// Notes when each phase's first event arrives, and how many events the scan sent.
class PhaseSink : public EventSink {
public:
    explicit PhaseSink(Clock::time_point start) : start_(start) {}
    void emit(std::string_view, std::string payload) override {
        const double at = std::chrono::duration<double>(Clock::now() - start_).count();
        const std::string phase = nlohmann::json::parse(payload).at("phase");
        if (phase == "error") std::fprintf(stderr, "scan error: %s\n", payload.c_str());
        std::lock_guard hold(mutex_);
        ++events_;
        if (std::none_of(firsts_.begin(), firsts_.end(), [&](const auto& first) { return first.first == phase; }))
            firsts_.emplace_back(phase, at);
    }
    // Seconds from the phase's first event to the next phase's first event (or to `end`).
    double span(const std::string& phase, double end) const {
        for (std::size_t i = 0; i < firsts_.size(); ++i)
            if (firsts_[i].first == phase) return (i + 1 < firsts_.size() ? firsts_[i + 1].second : end) - firsts_[i].second;
        return 0;
    }
    long events() const { return events_; }

private:
    Clock::time_point start_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, double>> firsts_;
    long events_ = 0;
};

// The child's side: one scan of LIB_DIR into DATA_DIR (its index made on the first call), printed
// as "seconds walk index thumbs events peak-MiB setup-seconds".
int measure_scan(const fs::path& data_dir, const fs::path& lib_dir) {
    App app;
    const Clock::time_point setup_start = Clock::now();
    fs::create_directories(data_dir);
    std::shared_ptr<AppState> state = open_test_index(app, data_dir);
    {
        auto db = state->db.lock();
        if (!library_by_id(**db, LIB_ID)) add_test_library(**db, LIB_ID, lib_dir.string(), "bench");
    }
    const double setup = std::chrono::duration<double>(Clock::now() - setup_start).count();
    const Clock::time_point start = Clock::now();
    PhaseSink sink(start);
    app.events = &sink;
    run_scan(app, LIB_ID);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    // Between the indexing event and the first thumbs event lie the index write and the thumbnail
    // pass's query and look for existing thumbnails; a pass with nothing to make sends no event.
    std::printf("%f %f %f %f %ld %f %f\n", total, sink.span("walking", total), sink.span("indexing", total),
                sink.span("thumbs", total), sink.events(), bench::peak_rss_mib(), setup);
    return 0;
}

struct ScanFigures {
    double seconds = 1e30, walk = 0, index = 0, thumbs = 0, peak_mib = 0, setup = 0;
    long events = 0;
};

// Runs one scan in a fresh process; keeps the figures of the fastest run and the highest peak.
void scan_in_child(const fs::path& data_dir, const std::string& folder, ScanFigures& best) {
    ScanFigures run;
    std::sscanf(bench::run_self({"--scan", data_dir.string(), folder}).c_str(), "%lf %lf %lf %lf %ld %lf %lf",
                &run.seconds, &run.walk, &run.index, &run.thumbs, &run.events, &run.peak_mib, &run.setup);
    const double peak = std::max(best.peak_mib, run.peak_mib);
    if (run.seconds < best.seconds) best = run;
    best.peak_mib = peak;
}

double bare_select(AppState& state) {
    return bench::seconds_of([&] {
        auto db = state.db.lock();
        auto select = Statement::prepare(
            **db, "SELECT dir,name,size,mtime,cat,thumb,hash,ext,media FROM asset WHERE lib_id=?1 ORDER BY dir,name");
        if (!select || !select->bind(1, std::string_view(LIB_ID))) std::abort();
        std::uint64_t touched = 0;
        while (select->step().value_or(false)) {
            for (int column = 0; column < 9; ++column) touched += sqlite3_column_bytes(select->raw(), column);
        }
        if (touched == 0) std::abort();
    });
}

// The figures here are the walk, the index write and the passes. The passes would start ffprobe and
// ffmpeg for every audio and video file of the generated tree (tiny files that are not media at
// all); bench_thumbs and bench_media measure that work. With PATH holding only find, the passes find
// no ffmpeg or ffprobe and skip it.
void hide_media_tools(const fs::path& folder) {
    fs::create_directories(folder);
    fs::create_symlink("/usr/bin/find", folder / "find");
    ::setenv("PATH", folder.c_str(), 1);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void print_scan(const char* what, const ScanFigures& scan, double find_time) {
    std::printf("%-34s %9.1f ms  %5.2fx find   peak %6.1f MiB\n", what, scan.seconds * 1e3, scan.seconds / find_time,
                scan.peak_mib);
    std::printf("    walk %.1f ms (%.2fx find), index write and thumbnail plan %.1f ms, thumbnail jobs %.1f ms; "
                "%ld events\n",
                scan.walk * 1e3, scan.walk / find_time, scan.index * 1e3, scan.thumbs * 1e3, scan.events);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--scan") return measure_scan(argv[2], argv[3]);
    TempDir tool_folder;
    hide_media_tools(tool_folder / "bin");
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    TempDir scratch;
    std::string folder;
    if (argc > 2) {
        folder = argv[2];
    } else {
        folder = (scratch / "library").string();
        std::printf("generating %llu files ... ", static_cast<unsigned long long>(count));
        std::fflush(stdout);
        std::printf("%.2f s\n", bench::seconds_of([&] { make_tree(folder, count); }));
    }
    const std::string load_before = load_average();

    // Round by round, each side right after find, so that both see the same load of a shared
    // machine; the best of each side counts.
    const int rounds = count >= LARGE_TREE ? 3 : 5;
    run_find(folder);  // warms the inode and directory caches for every figure below
    double find_time = 1e30;
    ScanFigures first, rescan;
    const fs::path data_dir = scratch / "data";
    for (int round = 0; round < rounds; ++round) {
        find_time = std::min(find_time, bench::seconds_of([&] { run_find(folder); }));
        fs::remove_all(data_dir);
        scan_in_child(data_dir, folder, first);
        find_time = std::min(find_time, bench::seconds_of([&] { run_find(folder); }));
        scan_in_child(data_dir, folder, rescan);
    }

    App app;
    std::shared_ptr<AppState> state = open_test_index(app, data_dir);
    double select_time = 1e30;
    for (int i = 0; i < rounds; ++i) select_time = std::min(select_time, bare_select(*state));
    std::uint64_t files = 0;
    {
        auto db = state->db.lock();
        files = static_cast<std::uint64_t>(library_by_id(**db, LIB_ID)->file_count);
    }
    std::string json;
    double payload_time = 1e30;
    for (int i = 0; i < rounds; ++i) {
        payload_time = std::min(payload_time, bench::seconds_of([&] {
            auto answer = load_payload(app, *state, LIB_ID);
            if (!answer) std::abort();
            json = std::move(*answer);
        }));
    }

    std::printf("tree: %s, %llu files indexed, best of %d rounds; load average %s before, %s after\n", folder.c_str(),
                static_cast<unsigned long long>(files), rounds, load_before.c_str(), load_average().c_str());
    std::printf("%-34s %9.1f ms\n", "find -type f -printf (floor)", find_time * 1e3);
    print_scan("first scan, empty index", first, find_time);
    print_scan("unchanged rescan", rescan, find_time);
    std::printf("%-34s %9.1f ms\n", "start-up on the scanned index", rescan.setup * 1e3);
    std::printf("%-34s %9.1f ms  %5.2fx find  (bare SELECT %.1f ms)\n", "load_payload (build and write)",
                payload_time * 1e3, payload_time / find_time, select_time * 1e3);
    std::printf("%-34s %9.1f bytes/file (%zu bytes)\n", "payload size", files ? double(json.size()) / files : 0.0,
                json.size());
    return 0;
}
