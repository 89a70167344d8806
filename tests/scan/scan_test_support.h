// Fixture for scan tests: a real data directory with library.db, a real library folder, and an
// event sink that records every scan-progress event.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/db.h"
#include "lib/log.h"
#include "scan/scan.h"
#include "support/index_db.h"
#include "support/temp_dir.h"

// One decoded scan-progress payload; the defaulted equality lets a test compare a whole list of
// events with one EXPECT_EQ.
struct Progress {
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string detail;
    bool operator==(const Progress&) const = default;
};

// Lets gtest print a failing Progress as "phase done/total detail" instead of raw bytes.
inline std::ostream& operator<<(std::ostream& out, const Progress& p) {
    return out << p.phase << " " << p.done << "/" << p.total << " " << p.detail;
}

// Records each event's name and raw JSON payload under one mutex, because a scan may emit from a
// thread other than the test's; each emit wakes any wait_for caller.
class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard hold(mutex_);
        names_.emplace_back(event);
        payloads_.push_back(std::move(payload));
        changed_.notify_all();
    }

    // Parses every stored payload in order; json.at throws on a missing field, so a payload
    // without phase, done, total or detail fails the test loudly.
    std::vector<Progress> progress() const {
        std::lock_guard hold(mutex_);
        std::vector<Progress> list;
        for (const std::string& payload : payloads_) {
            auto json = nlohmann::json::parse(payload);
            list.push_back({json.at("phase"), json.at("done"), json.at("total"), json.at("detail")});
        }
        return list;
    }

    std::vector<std::string> payloads() const {
        std::lock_guard hold(mutex_);
        return payloads_;
    }
    std::vector<std::string> names() const {
        std::lock_guard hold(mutex_);
        return names_;
    }

    void clear() {
        std::lock_guard hold(mutex_);
        names_.clear();
        payloads_.clear();
    }

    // Waits until `count` events of `phase` have arrived; false after a generous limit.
    bool wait_for(std::string_view phase, size_t count) {
        std::unique_lock hold(mutex_);
        // The predicate re-parses all payloads on each wake-up and counts those of the phase, so
        // after two scans wait_for("done", 2) is true; it returns false after 30 seconds.
        return changed_.wait_for(hold, std::chrono::seconds(30), [&] {
            size_t seen = 0;
            for (const std::string& payload : payloads_)
                if (nlohmann::json::parse(payload).at("phase") == phase) ++seen;
            return seen >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    std::vector<std::string> payloads_;
};

// One asset row as assets() reads it; media stays empty when the column is NULL.
struct StoredAsset {
    std::string dir, name, ext, hash;
    std::int64_t cat = 0, size = 0, mtime = 0, thumb = 0;
    std::optional<std::string> media;
};

class ScanFixture : public ::testing::Test {
protected:
    // The one library each test adds; assets() and library_counts() filter by it, so rows of other
    // ids, such as those inserted by hand, are never returned.
    static constexpr const char* LIB_ID = "0123456789abcdef";

    // The log of the whole test process; the first set_log_path wins, so start-up keeps this one.
    static const std::filesystem::path& log_file() {
        // Function-local statics: the log folder is made once and lives for the whole process.
        static TempDir log_dir;
        static const std::filesystem::path file = log_dir / "app.log";
        return file;
    }

    // Points app_.events at sink_ before any scan, so every event of every run lands in the
    // recorder.
    ScanFixture() {
        set_log_path(log_file());
        app_.events = &sink_;
        state_ = open_test_index(app_, data_.path());
        add_library(library_.path().string());
    }

    void add_library(const std::string& path) {
        auto db = state_->db.lock();
        add_test_library(**db, LIB_ID, path, "lib");
    }

    // The UPDATE has no WHERE, so it rewrites the path of every library row.
    void set_library_path(const std::string& path) { sql("UPDATE library SET path='" + path + "'"); }

    // Clears the sink first, so the returned list holds only this run's events; run_scan runs on
    // the calling thread.
    std::vector<Progress> scan() {
        sink_.clear();
        run_scan(app_, LIB_ID);
        return sink_.progress();
    }

    // A failing ASSERT here ends only this helper, not the calling test.
    void sql(const std::string& text) {
        auto db = state_->db.lock();
        ASSERT_TRUE(db);
        auto done = exec_batch(**db, text.c_str());
        ASSERT_TRUE(done) << done.error();
    }

    std::map<std::string, StoredAsset> assets() {
        std::map<std::string, StoredAsset> rows;
        auto db = state_->db.lock();
        auto select = Statement::prepare(
            **db, "SELECT rel_path,dir,name,ext,cat,size,mtime,hash,thumb,media FROM asset WHERE lib_id=?1");
        EXPECT_TRUE(select && select->bind(1, std::string_view(LIB_ID)));
        while (select->step().value_or(false)) {
            StoredAsset row{*select->text(1), *select->text(2), *select->text(3), *select->text(7),
                            *select->integer(4), *select->integer(5), *select->integer(6), *select->integer(8),
                            *select->optional_text(9)};
            // Keyed by rel_path; the column indexes follow the SELECT's order.
            rows[*select->text(0)] = row;
        }
        return rows;
    }

    // last_scan_at, file_count, total_size of the library row.
    std::array<std::int64_t, 3> library_counts() {
        auto db = state_->db.lock();
        auto select =
            Statement::prepare(**db, "SELECT last_scan_at,file_count,total_size FROM library WHERE id=?1");
        // A missing library row is reported here before the integers are read.
        EXPECT_TRUE(select && select->bind(1, std::string_view(LIB_ID)) && select->step().value_or(false));
        return {*select->integer(0), *select->integer(1), *select->integer(2)};
    }

    int total_changes() {
        auto db = state_->db.lock();
        // Counts rows changed since the connection opened, so tests compare a difference taken
        // around one scan.
        return sqlite3_total_changes(**db);
    }

    // Default content is one byte, which is why size totals equal file counts.
    void write(const std::string& rel, std::string_view bytes = "x") { write_file(library_ / rel, bytes); }

    TempDir data_;
    TempDir library_;
    App app_;
    RecordingSink sink_;
    // Declared last, so it is destroyed before data_ and library_.
    std::shared_ptr<AppState> state_;
};

// The first event of every scan that reaches the walk.
inline const Progress WALKING_START{"walking", 0, 0, "正在遍历目录…"};
