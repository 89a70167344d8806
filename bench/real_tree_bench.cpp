// bench_real_tree [DIR] [ROUNDS]: the first scan of a real tree (default /usr/share, made comparable by
// real_tree_packages.sh) with every pass and the media tools present, 8 workers, each round in a fresh
// process and data directory; its resident memory sampled every 0.25 s and kept per phase, its
// high-water mark, and what it still holds two seconds after the scan. Beside it in the same run,
// vipsthumbnail (xargs -P 8) on the same raster images that the thumbnail pass decodes. Prints each
// side's best time (with the processor time of the scanning process, steadier on a busy machine),
// the ratio, and the highest memory figures of all rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tbb/global_control.h>

#include "categories/categories.h"
#include "image/image.h"
#include "pass_bench_support.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int WORKERS = 8;
constexpr auto SAMPLE_EVERY = std::chrono::milliseconds(250);
constexpr auto REST = std::chrono::seconds(2);
constexpr const char* DEFAULT_TREE = "/usr/share";
constexpr const char* PHASES[] = {"walking", "indexing", "thumbs", "media", "done"};
constexpr std::size_t PHASE_COUNT = std::size(PHASES);

using Clock = std::chrono::steady_clock;

double seconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

double resident_mib(const char* key = "VmRSS:") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key)) return std::stod(line.substr(std::string_view(key).size())) / 1024.0;
    return 0;
}

// The phase of the scan's latest event and when each phase began.
class PhaseSink : public EventSink {
public:
    explicit PhaseSink(Clock::time_point start) : start_(start) {}
    void emit(std::string_view, std::string payload) override {
        const std::string phase = nlohmann::json::parse(payload).at("phase");
        if (phase == "error") std::fprintf(stderr, "scan error: %s\n", payload.c_str());
        for (std::size_t i = 0; i < PHASE_COUNT; ++i) {
            if (phase != PHASES[i]) continue;
            std::lock_guard hold(mutex_);
            if (began_[i] < 0) began_[i] = std::chrono::duration<double>(Clock::now() - start_).count();
            current = std::max(current.load(), i);
        }
    }
    // Seconds from the phase's first event to the next phase's (or to `end`); 0 for a phase not seen.
    double span(std::size_t phase, double end) const {
        if (began_[phase] < 0) return 0;
        for (std::size_t next = phase + 1; next < PHASE_COUNT; ++next)
            if (began_[next] >= 0) return began_[next] - began_[phase];
        return end - began_[phase];
    }
    std::atomic<std::size_t> current{0};

private:
    Clock::time_point start_;
    std::mutex mutex_;
    double began_[PHASE_COUNT] = {-1, -1, -1, -1, -1};
};

// The child's side: one first scan of `lib` into `data_dir`; prints the seconds of the scan and of each
// phase, the peak resident MiB of each phase, the high-water mark and the resting figure.
int measure_ours(const fs::path& lib, const fs::path& data_dir) {
    tbb::global_control workers(tbb::global_control::max_allowed_parallelism, WORKERS);
    bench::BenchLibrary library(data_dir, lib);
    const Clock::time_point start = Clock::now();
    PhaseSink sink(start);
    library.app.events = &sink;
    double peaks[PHASE_COUNT] = {};
    std::atomic<bool> scanning{true};
    std::thread sampler([&] {
        while (scanning) {
            const std::size_t phase = sink.current;
            peaks[phase] = std::max(peaks[phase], resident_mib());
            std::this_thread::sleep_for(SAMPLE_EVERY);
        }
    });
    run_scan(library.app, bench::BENCH_LIB_ID);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    scanning = false;
    sampler.join();
    std::this_thread::sleep_for(REST);
    std::string line = fmt::format("{}", total);
    for (std::size_t i = 0; i < PHASE_COUNT - 1; ++i) line += fmt::format(" {} {}", sink.span(i, total), peaks[i]);
    std::printf("%s %f %f %f %f\n", line.c_str(), resident_mib("VmHWM:"), resident_mib(), seconds_of(usage.ru_utime),
                seconds_of(usage.ru_stime));
    return 0;
}

// The files below `lib` that the thumbnail pass decodes with the built-in decoders, one per line.
std::size_t list_raster_images(const fs::path& lib, const fs::path& list) {
    std::ofstream out(list, std::ios::binary);
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(lib, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::string ext = it->path().extension().string();
        if (ext.empty()) continue;
        ext = lower_case(ext.substr(1));
        if (!decodable_ext(ext) || ext == "avif") continue;
        out << it->path().native() << '\0';
        ++count;
    }
    return count;
}

// vipsthumbnail over the listed files, `per_call` a process; the wall time and the largest process's
// peak MiB. Files that vips cannot read are skipped by it, as the pass logs and skips its own.
std::pair<double, double> measure_vips(const fs::path& list, const fs::path& out, int per_call) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::string report;
    const double wall = bench::seconds_of([&] {
        report = bench::shell(fmt::format("/usr/bin/time -f 'maxrss %M' sh -c \"xargs -0 -P {} -n {} vipsthumbnail "
                                          "--size 512 -o '{}/%s_t.jpg[Q=78,subsample-mode=off,strip]' < {} "
                                          "> /dev/null 2>&1 || true\"",
                                          WORKERS, per_call, out.string(), bench::quoted(list)));
    });
    const std::size_t at = report.rfind("maxrss ");
    return {wall, at == std::string::npos ? 0 : std::stod(report.substr(at + 7)) / 1024.0};
}

struct OurFigures {
    double total = 1e30;
    double spans[PHASE_COUNT - 1] = {};
    double peaks[PHASE_COUNT - 1] = {};
    double high_water = 0, resting = 0;
    double user = 0, system = 0;  // processor seconds of the scanning process, its children not counted
};

void keep(OurFigures& best, const OurFigures& run) {
    OurFigures kept = run.total < best.total ? run : best;
    for (std::size_t i = 0; i < PHASE_COUNT - 1; ++i) kept.peaks[i] = std::max(best.peaks[i], run.peaks[i]);
    kept.high_water = std::max(best.high_water, run.high_water);
    kept.resting = std::max(best.resting, run.resting);
    best = kept;
}

OurFigures parse_ours(const std::string& line) {
    OurFigures run;
    std::size_t used = 0;
    const char* at = line.c_str();
    auto next = [&] {
        const double value = std::stod(at, &used);
        at += used;
        return value;
    };
    run.total = next();
    for (std::size_t i = 0; i < PHASE_COUNT - 1; ++i) {
        run.spans[i] = next();
        run.peaks[i] = next();
    }
    run.high_water = next();
    run.resting = next();
    run.user = next();
    run.system = next();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--ours") return measure_ours(argv[2], argv[3]);
    const fs::path lib = argc > 1 ? fs::path(argv[1]) : fs::path(DEFAULT_TREE);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (lib == DEFAULT_TREE) bench::shell(fmt::format("bash {}", bench::quoted(fs::path(TARNWICK_SOURCE_DIR) / "bench" /
                                                                            "real_tree_packages.sh")));
    TempDir scratch;
    const std::size_t images = list_raster_images(lib, scratch.path() / "images");

    OurFigures ours;
    double vips = 1e30, vips_mib = 0;
    for (int round = 0; round < rounds; ++round) {
        const fs::path data_dir = scratch.path() / fmt::format("data{}", round);
        keep(ours, parse_ours(bench::run_self({"--ours", lib.string(), data_dir.string()})));
        fs::remove_all(data_dir);
        for (const int per_call : {32}) {
            auto [wall, mib] = measure_vips(scratch.path() / "images", scratch.path() / "vips", per_call);
            vips = std::min(vips, wall);
            vips_mib = std::max(vips_mib, mib);
        }
    }
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("%s: first scan with every pass, %d workers, best of %d rounds (load average %.1f %.1f %.1f)\n",
                lib.c_str(), WORKERS, rounds, load[0], load[1], load[2]);
    std::printf("%-56s %8.2f s\n", "first scan", ours.total);
    std::printf("%-56s %8.2f s user, %.2f s system\n", "  processor time of the scanning process", ours.user, ours.system);
    for (std::size_t i = 0; i < PHASE_COUNT - 1; ++i)
        std::printf("  %-54s %8.2f s, peak %6.0f MiB\n", PHASES[i], ours.spans[i], ours.peaks[i]);
    std::printf("%-56s %8.2f s\n", fmt::format("vipsthumbnail on the same {} raster images, -P 8", images).c_str(), vips);
    std::printf("%-56s %8.2f\n", "ratio thumbnail pass / vipsthumbnail", ours.spans[2] / vips);
    std::printf("%-56s %8.0f MiB\n", "high-water mark of the scanning process", ours.high_water);
    std::printf("%-56s %8.0f MiB\n", "resident two seconds after the scan", ours.resting);
    std::printf("%-56s %8.0f MiB\n", "largest vipsthumbnail process", vips_mib);
    return 0;
}
