// The asset server's file workers: lanes with a cap on their running jobs, threads started when a job
// could run and no thread is free, and ended when they have been idle for a while.
#include "shell/file_workers.h"

#include <system_error>

FileWorkers::FileWorkers(FileWorkerLimits limits) : limits_(limits) {}

FileWorkers::~FileWorkers() {
    std::unique_lock hold(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_ended_.wait(hold, [&] { return alive_ == 0; });
    reap();
}

void FileWorkers::submit(const std::string& lane, std::function<void()> job) {
    std::lock_guard hold(mutex_);
    reap();
    lanes_[lane].queue.push_back(std::move(job));
    // A thread counts as idle from its start until it takes a job, so that a burst of jobs starts no
    // more threads than can run them.
    if (startable() > idle_ && alive_ < limits_.threads) {
        ++alive_;
        ++idle_;
        try {
            std::thread thread([this] { work(); });
            threads_.emplace(thread.get_id(), std::move(thread));
        } catch (const std::system_error&) {
            // No thread to be had now: the job waits for one of those that run.
            --alive_;
            --idle_;
            wake_.notify_one();
        }
    } else {
        wake_.notify_one();
    }
}

std::size_t FileWorkers::thread_count() const {
    std::lock_guard hold(mutex_);
    return alive_;
}

// The jobs that could start now: in each lane, as many queued ones as its cap leaves room for.
std::size_t FileWorkers::startable() const {
    std::size_t count = 0;
    for (const auto& [name, lane] : lanes_)
        if (lane.running < limits_.per_lane) count += std::min(lane.queue.size(), limits_.per_lane - lane.running);
    return count;
}

bool FileWorkers::take(std::string& lane_name, std::function<void()>& job) {
    for (auto& [name, lane] : lanes_) {
        if (lane.queue.empty() || lane.running >= limits_.per_lane) continue;
        job = std::move(lane.queue.front());
        lane.queue.pop_front();
        ++lane.running;
        lane_name = name;
        return true;
    }
    return false;
}

void FileWorkers::reap() {
    for (std::thread::id id : ended_) {
        auto found = threads_.find(id);
        if (found == threads_.end()) continue;
        found->second.join();
        threads_.erase(found);
    }
    ended_.clear();
}

void FileWorkers::work() {
    std::unique_lock hold(mutex_);
    for (;;) {
        std::string lane;
        std::function<void()> job;
        if (take(lane, job)) {
            --idle_;
            hold.unlock();
            job();
            job = nullptr;  // what the job holds goes before the lane frees its place
            hold.lock();
            ++idle_;
            Lane& done = lanes_[lane];
            --done.running;
            if (done.running == 0 && done.queue.empty()) lanes_.erase(lane);
            continue;
        }
        if (stopping_) break;
        if (!wake_.wait_for(hold, limits_.idle, [&] { return stopping_ || startable() > 0; })) break;
    }
    --idle_;
    --alive_;
    ended_.push_back(std::this_thread::get_id());
    all_ended_.notify_all();
}
