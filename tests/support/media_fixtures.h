// Test helpers shared by the media and thumbnail tests: media files made by the real ffmpeg, and
// re-running this very test executable with a changed environment (to see a process without ffmpeg).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/tools.h"

// Runs the system's ffmpeg with "-v error -y" and the arguments; the output file is the last one.
// A generous limit keeps a mistaken command line (an endless source) from stalling the test run.
inline void make_media(std::initializer_list<std::string> args) {
    ChildOptions options = capturing("/usr/bin/ffmpeg");
    options.time_limit = std::chrono::seconds(60);
    options.args = {"-v", "error", "-y"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    Result<ChildResult> ran = run_child(options);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_TRUE(ran->succeeded()) << ran->error_output;
}

// Sets environment variables for the life of the object and puts the old values back afterwards; the
// re-runs below hand their settings to the child this way.
class ScopedEnv {
public:
    explicit ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs this test executable again with `filter` (disabled tests included: the tests meant only for the
// re-run are disabled in the normal run) and PATH set to `path_value`, and answers how it ended.
inline Result<ChildResult> run_self_ending(const std::string& filter, const std::string& path_value) {
    ScopedEnv path({{"PATH", path_value}});
    ChildOptions options = capturing(std::filesystem::read_symlink("/proc/self/exe"));
    options.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=" + filter};
    return run_child(options);
}

// The same re-run, which must pass all of its tests.
inline void run_self(const std::string& filter, const std::string& path_value) {
    Result<ChildResult> ran = run_self_ending(filter, path_value);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(ran->succeeded()) << ran->output << ran->error_output;
    EXPECT_NE(ran->output.find("[  PASSED  ]"), std::string::npos) << ran->output;
    EXPECT_EQ(ran->output.find("[  PASSED  ] 0 tests"), std::string::npos) << ran->output;
}
