// A library for the pass tests: a folder of files linked as a library in a real library.db with the
// index schema in a data directory, the application state, an event sink that records every event,
// and the tail of the log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "categories/categories.h"
#include "lib/app.h"
#include "lib/db.h"
#include "lib/log.h"
#include "scan/scan.h"
#include "support/index_db.h"
#include "support/temp_dir.h"

// One scan-progress event as the page would receive it.
struct Event {
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string detail;
    bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << e.phase << " " << e.done << "/" << e.total << " " << e.detail;
}

class RecordingSink final : public EventSink {
public:
    void emit(std::string_view event, std::string json_payload) override {
        nlohmann::json j = nlohmann::json::parse(json_payload);
        std::lock_guard hold(mutex_);
        EXPECT_EQ(event, "scan-progress");
        events_.push_back({j["phase"], j["done"], j["total"], j["detail"]});
    }
    std::vector<Event> events() {
        std::lock_guard hold(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

// The log of this test process: one file for all tests; each fixture reads what was added after it began.
inline std::filesystem::path test_log_path() {
    static const std::filesystem::path path = [] {
        static TempDir folder;
        std::filesystem::create_directories(folder / "logs");
        set_log_path(folder / "logs" / "app.log");
        return folder / "logs" / "app.log";
    }();
    return path;
}

class LibraryFixture {
public:
    TempDir tmp;
    std::filesystem::path lib_dir = tmp / "lib";
    std::filesystem::path data_dir = tmp / "data";
    std::string lib_id = "00112233aabbccdd";
    RecordingSink sink;
    App app;
    std::shared_ptr<AppState> state;

    LibraryFixture() {
        const std::filesystem::path log = test_log_path();  // before setup, whose own log path then loses
        std::filesystem::create_directories(lib_dir);
        std::filesystem::create_directories(data_dir);
        state = open_test_index(app, data_dir);
        {
            auto conn = state->db.lock();
            add_test_library(**conn, lib_id, lib_dir.string(), "lib");  // the passes stop once it is gone
        }
        app.events = &sink;
        log_start_ = read_file(log).size();  // after setup's start line
    }

    static std::string hash_for(const std::string& rel_path) { return short_hash(rel_path); }

    // Indexes `rel_path` as the scan would (the file itself is the caller's business).
    void add_row(const std::string& rel_path, int cat) {
        const std::size_t dot = rel_path.rfind('.');
        const std::string ext = dot == std::string::npos ? "" : rel_path.substr(dot + 1);
        auto conn = state->db.lock();
        Statement insert = Statement::prepare(**conn,
                                              "INSERT INTO asset(lib_id,rel_path,dir,name,ext,cat,size,mtime,hash) "
                                              "VALUES(?1,?2,'',?2,?3,?4,0,0,?5)")
                               .value();
        insert.bind(1, lib_id).value();
        insert.bind(2, rel_path).value();
        insert.bind(3, ext).value();
        insert.bind(4, std::int64_t{cat}).value();
        insert.bind(5, hash_for(rel_path)).value();
        EXPECT_TRUE(insert.run().has_value());
    }

    void add_file(const std::string& rel_path, std::string_view bytes, int cat) {
        write_file(lib_dir / rel_path, bytes);
        add_row(rel_path, cat);
    }

    std::int64_t thumb_of(const std::string& rel_path) { return std::stoll(column_of("thumb", rel_path).value()); }

    // The column's value as text; none for NULL.
    std::optional<std::string> column_of(const char* column, const std::string& rel_path) {
        auto conn = state->db.lock();
        Statement select = Statement::prepare(**conn, fmt::format("SELECT CAST({} AS TEXT) FROM asset WHERE "
                                                                  "lib_id=?1 AND rel_path=?2", column))
                               .value();
        select.bind(1, lib_id).value();
        select.bind(2, rel_path).value();
        EXPECT_TRUE(select.step().value()) << rel_path;
        return select.optional_text(0).value();
    }

    // The log lines written since the fixture began, without their time stamps.
    std::vector<std::string> log_lines() {
        std::string text = read_file(test_log_path()).substr(log_start_);
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            lines.push_back(line.substr(std::min<std::size_t>(line.size(), 21)));  // "2025-01-31T08:05:09Z "
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

private:
    std::size_t log_start_ = 0;
};
