// Helpers of the pass benchmarks: a clock, shell pipelines for the reference tools, re-running this
// executable for one measurement in a fresh process, and a scanned library in a fresh data directory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/app.h"
#include "media/media.h"
#include "scan/scan.h"
#include "support/index_db.h"
#include "tools/tools.h"

namespace bench {

inline double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs a shell pipeline (the reference side only: our own code never goes through a shell); aborts when
// it fails, since the figures would mean nothing.
inline std::string shell(const std::string& script) {
    ChildOptions options = capturing("/bin/sh");
    options.args = {"-c", script};
    Result<ChildResult> ran = run_child(options);
    if (!ran || !ran->succeeded()) {
        std::fprintf(stderr, "failed: %s\n%s\n", script.c_str(), ran ? ran->error_output.c_str() : ran.error().c_str());
        std::exit(1);
    }
    return ran->output + ran->error_output;
}

// Runs this executable again with the arguments and answers its standard output: each measurement of
// our side runs in a process of its own, so that its peak memory is its own.
inline std::string run_self(const std::vector<std::string>& args) {
    ChildOptions options = capturing(std::filesystem::read_symlink("/proc/self/exe"));
    options.args = args;
    Result<ChildResult> ran = run_child(options);
    if (!ran || !ran->succeeded()) {
        std::fprintf(stderr, "measurement failed\n%s\n", ran ? ran->error_output.c_str() : ran.error().c_str());
        std::exit(1);
    }
    return ran->output;
}

// Runs a reference program (looked up on PATH) with its standard output thrown away; true when it
// exited with status 0.
inline bool run_quietly(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

inline constexpr const char* BENCH_LIB_ID = "benchbenchbench0";

// An index in `data_dir` that knows the library at `lib_dir`.
struct BenchLibrary {
    App app;
    std::shared_ptr<AppState> state;
    BenchLibrary(const std::filesystem::path& data_dir, const std::filesystem::path& lib_dir) {
        std::filesystem::create_directories(data_dir);
        state = open_test_index(app, data_dir);
        auto conn = state->db.lock();
        add_test_library(**conn, BENCH_LIB_ID, lib_dir.string(), "bench");
    }
};

}  // namespace bench
