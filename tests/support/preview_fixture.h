// A real data folder with a real library.db and one linked library folder, and a responder that keeps
// the one answer of a preview task, for the viewer and preview tests.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/library_commands.h"
#include "app/setup.h"
#include "lib/app.h"
#include "lib/library.h"
#include "support/temp_dir.h"

// What a command answered: a JSON text, bytes or an error text.
struct Answer {
    std::optional<std::string> json;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::string> error;
    int count = 0;

    // The answered path of a successful text answer, "" otherwise.
    std::string path() const { return json ? nlohmann::json::parse(*json).get<std::string>() : ""; }
};

// Named apart from support/recording_responder.h, so that one test executable may use both headers.
class TaskResponder final : public Responder {
public:
    void answer_json(std::string json_text) override { record([&](Answer& a) { a.json = std::move(json_text); }); }
    void answer_bytes(std::vector<std::uint8_t> bytes) override { record([&](Answer& a) { a.bytes = std::move(bytes); }); }
    void answer_error(std::string text) override { record([&](Answer& a) { a.error = std::move(text); }); }
    Answer answer() {
        std::lock_guard hold(mutex_);
        return answer_;
    }
    // Waits for the first answer, for calls answered from another thread.
    Answer wait() {
        std::unique_lock hold(mutex_);
        answered_.wait(hold, [&] { return answer_.count > 0; });
        return answer_;
    }

private:
    template <class Set>
    void record(Set&& set) {
        std::lock_guard hold(mutex_);
        set(answer_);
        ++answer_.count;
        answered_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable answered_;
    Answer answer_;
};

using TaskBody = void (*)(CommandCall);

// The log path is set once per process, so every test of an executable shares one data folder (and
// its log); each test links a library folder of its own, so previews never mix.
inline const std::filesystem::path& shared_data_dir() {
    static TempDir folder;
    static const std::filesystem::path data = folder / "data dir";  // a blank, as users' folders have
    return data;
}

class PreviewLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // The converters (LibreOffice writes dconf and font caches) must never touch the real home.
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(name);
            saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, (root_ / "home").c_str(), 1);
        }
        std::filesystem::create_directories(library_dir());
        ASSERT_TRUE(setup_app(app_, data_dir()).has_value());
        state_ = app_.state();
        ASSERT_TRUE(state_);
        auto opened = open_library(*state_, library_dir().string());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        lib_id_ = nlohmann::json::parse(*opened).at("id").get<std::string>();
        std::error_code ec;
        log_start_ = std::filesystem::file_size(log_file(), ec);
        if (ec) log_start_ = 0;
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_env_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    const std::filesystem::path& data_dir() const { return shared_data_dir(); }
    std::filesystem::path library_dir() const { return root_ / "lib"; }
    std::filesystem::path previews() const { return data_dir() / "previews" / lib_id_; }
    std::filesystem::path log_file() const { return data_dir() / "logs" / "app.log"; }

    // What this test added to the log.
    std::string new_log() const {
        std::string all = read_file(log_file());
        return log_start_ <= all.size() ? all.substr(log_start_) : all;
    }

    // Runs a task body on this thread with the given argument object and answers what it answered once.
    Answer run_with(TaskBody body, const std::string& name, nlohmann::json args) {
        auto responder = std::make_shared<TaskResponder>();
        body(CommandCall{name, std::move(args), responder, &app_});
        Answer answer = responder->answer();
        EXPECT_EQ(answer.count, 1) << name << " must answer exactly once";
        return answer;
    }
    Answer run(TaskBody body, const std::string& name, const std::string& rel_path) {
        return run_with(body, name, nlohmann::json{{"libId", lib_id_}, {"relPath", rel_path}});
    }

    // Every entry of the previews folder, names only, sorted; empty when it does not exist.
    std::vector<std::string> preview_entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(previews(), ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir root_;
    std::uintmax_t log_start_ = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    App app_;
    std::shared_ptr<AppState> state_;
    std::string lib_id_;
};

// Sets a file's modification time, in whole seconds since the epoch.
inline void set_mtime(const std::filesystem::path& path, long long seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}
