// The asset server's file workers: a lane whose jobs never end holds only its own few threads, the
// other lanes go on, and every queued job runs before the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "shell/file_workers.h"

namespace {

using namespace std::chrono_literals;

// Lets the stuck jobs go when it goes, also when the test fails half-way: the workers' end waits for them.
struct Release {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    bool given = false;
    void now() {
        if (!std::exchange(given, true)) promise.set_value();
    }
    ~Release() { now(); }
};

TEST(ShellFileWorkers, AStuckLaneHoldsOnlyItsOwnThreadsAndOtherLanesGoOn) {
    std::atomic<int> stuck_started{0};
    std::vector<int> order;
    std::mutex order_mutex;
    {
        FileWorkers workers(FileWorkerLimits{.per_lane = 3, .threads = 64, .idle = 10s});
        Release release_all;
        std::shared_future<void> release = release_all.future;
        for (int i = 0; i < 200; ++i)
            workers.submit("/hung", [&stuck_started, release] {
                ++stuck_started;
                release.wait();
            });
        std::promise<void> other_done;
        for (int i = 0; i < 20; ++i)
            workers.submit("/other", [&, i] {
                std::lock_guard hold(order_mutex);
                order.push_back(i);
                if (order.size() == 20) other_done.set_value();
            });
        ASSERT_EQ(other_done.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_EQ(stuck_started.load(), 3);
        EXPECT_LE(workers.thread_count(), 6u);
        std::lock_guard hold(order_mutex);
        EXPECT_EQ(order.size(), 20u);
        release_all.now();
    }
    // The end waited for every queued job of the stuck lane as well.
    EXPECT_EQ(stuck_started.load(), 200);
}

TEST(ShellFileWorkers, IdleThreadsEndAndNewWorkStartsThemAgain) {
    FileWorkers workers(FileWorkerLimits{.per_lane = 2, .threads = 8, .idle = 50ms});
    for (int round = 0; round < 2; ++round) {
        std::promise<void> done;
        workers.submit("/lane", [&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
        for (int tries = 0; tries < 200 && workers.thread_count() > 0; ++tries) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(workers.thread_count(), 0u) << "round " << round;
    }
}

}  // namespace
