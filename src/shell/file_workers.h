// The asset server's file workers (module-private): threads for file work that may block for as long
// as a drive does not answer, kept apart by lane (the allowed folder a request lies in), so that a
// hung drive holds only the few threads of its own lanes and every other lane goes on being served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FileWorkerLimits {
    std::size_t per_lane = 4;  // jobs of one lane running at once; more of them wait in its queue
    std::size_t threads = 64;  // threads at most, over all lanes
    std::chrono::milliseconds idle = std::chrono::seconds(10);  // an idle thread ends after this
};

class FileWorkers {
public:
    explicit FileWorkers(FileWorkerLimits limits = {});
    // Runs every job still queued, then ends the threads.
    ~FileWorkers();
    FileWorkers(const FileWorkers&) = delete;
    FileWorkers& operator=(const FileWorkers&) = delete;

    // Queues the job in its lane; it runs on a worker once fewer than `per_lane` jobs of the lane run.
    // Jobs of one lane start in the order they were queued.
    void submit(const std::string& lane, std::function<void()> job);

    // The threads that exist now (for tests and diagnostics).
    std::size_t thread_count() const;

private:
    struct Lane {
        std::deque<std::function<void()>> queue;
        std::size_t running = 0;
    };
    void work();
    bool take(std::string& lane, std::function<void()>& job);  // with mutex_ held
    std::size_t startable() const;                              // with mutex_ held
    void reap();                                                // with mutex_ held

    const FileWorkerLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_ended_;
    std::map<std::string, Lane> lanes_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> ended_;  // threads that have returned and wait to be joined
    std::size_t alive_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};
