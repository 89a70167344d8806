// bench_scan [N] [DIR]: on one tree (DIR, or a fresh temporary tree of N files, default 100,000)
// times find(1) walking it with metadata, the first scan into an empty index, an unchanged rescan,
// and the payload (build and write) beside its bare SELECT; prints times and ratios to find.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/library_commands.h"
#include "lib/library.h"
#include "scan/scan.h"
#include "support/index_db.h"
#include "support/temp_dir.h"
#include "tree_gen.h"

extern char** environ;

namespace {

constexpr int REPEATS = 5;
constexpr const char* LIB_ID = "benchbenchbench0";

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of REPEATS runs: the figure least disturbed by the other work on a shared machine.
double best_of(const std::function<void()>& prepare, const std::function<void()>& work) {
    double best = 1e30;
    for (int i = 0; i < REPEATS; ++i) {
        prepare();
        best = std::min(best, seconds_of(work));
    }
    return best;
}

void run_find(const std::string& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"find", dir, "-type", "f", "-printf", "%s %T@ %p\n"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

class CountingSink : public EventSink {
public:
    void emit(std::string_view, std::string payload) override {
        ++events;
        if (payload.find("\"error\"") != std::string::npos) std::fprintf(stderr, "scan error: %s\n", payload.c_str());
    }
    std::atomic<int> events{0};
};

// A data directory with an empty index and the library row, ready for a first scan.
struct Index {
    TempDir data;
    App app;
    CountingSink sink;
    std::shared_ptr<AppState> state;

    explicit Index(const std::string& folder) {
        app.events = &sink;
        state = open_test_index(app, data.path());
        auto db = state->db.lock();
        add_test_library(**db, LIB_ID, folder, "bench");
    }
};

// The walk the scan does not use, for comparison: std::filesystem's recursive iterator, with the
// size and time of every regular file read by path.
void filesystem_walk(const std::string& dir) {
    std::uint64_t total = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        total += it->file_size(error);
        total += static_cast<std::uint64_t>(it->last_write_time(error).time_since_epoch().count() & 1);
    }
    if (total == 0) std::abort();
}

double bare_select(AppState& state) {
    return seconds_of([&] {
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

// The figures here are the walk and the index write. The scan also runs the thumbnail and media
// passes, which would start ffprobe and ffmpeg for every audio and video file of the generated tree
// (tiny files that are not media at all); bench_thumbs and bench_media measure the passes. With PATH
// holding only find, the passes find no ffmpeg or ffprobe and skip that work.
void hide_media_tools(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink("/usr/bin/find", folder / "find");
    ::setenv("PATH", folder.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    TempDir tool_folder;
    hide_media_tools(tool_folder / "bin");
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    std::unique_ptr<TempDir> generated;
    std::string folder;
    if (argc > 2) {
        folder = argv[2];
    } else {
        generated = std::make_unique<TempDir>();
        folder = (generated->path() / "library").string();
        std::printf("generating %llu files ... ", static_cast<unsigned long long>(count));
        std::fflush(stdout);
        std::printf("%.2f s\n", seconds_of([&] { make_tree(folder, count); }));
    }

    run_find(folder);  // warms the inode and directory caches for every figure below
    const double find_time = best_of([] {}, [&] { run_find(folder); });

    const double filesystem_time = best_of([] {}, [&] { filesystem_walk(folder); });

    std::unique_ptr<Index> index;
    const double first_scan = best_of([&] { index = std::make_unique<Index>(folder); },
                                      [&] { run_scan(index->app, LIB_ID); });
    const double rescan = best_of([] {}, [&] { run_scan(index->app, LIB_ID); });

    double select_time = 1e30;
    for (int i = 0; i < REPEATS; ++i) select_time = std::min(select_time, bare_select(*index->state));
    std::uint64_t files = 0;
    {
        auto db = index->state->db.lock();
        files = static_cast<std::uint64_t>(library_by_id(**db, LIB_ID)->file_count);
    }
    std::string json;
    const double payload_time = best_of([] {}, [&] {
        auto answer = load_payload(index->app, *index->state, LIB_ID);
        if (!answer) std::abort();
        json = std::move(*answer);
    });

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("tree: %s, %llu files indexed\n", folder.c_str(), static_cast<unsigned long long>(files));
    std::printf("%-34s %9.1f ms\n", "find -type f -printf (floor)", find_time * 1e3);
    std::printf("%-34s %9.1f ms  %5.2fx find\n", "std::filesystem walk (not used)", filesystem_time * 1e3,
                filesystem_time / find_time);
    std::printf("%-34s %9.1f ms  %5.2fx find\n", "first scan, empty index", first_scan * 1e3, first_scan / find_time);
    std::printf("%-34s %9.1f ms  %5.2fx find\n", "unchanged rescan", rescan * 1e3, rescan / find_time);
    std::printf("%-34s %9.1f ms  %5.2fx find  (bare SELECT %.1f ms)\n", "load_payload (build and write)",
                payload_time * 1e3, payload_time / find_time, select_time * 1e3);
    std::printf("%-34s %9.1f bytes/file (%zu bytes)\n", "payload size", files ? double(json.size()) / files : 0.0,
                json.size());
    std::printf("%-34s %9.1f MiB\n", "peak resident memory", usage.ru_maxrss / 1024.0);
    return 0;
}
