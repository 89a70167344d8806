// The preview task pool: workers created once, a queue under one mutex.
#include "lib/task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/log.h"

namespace {

class TaskPool {
public:
    TaskPool() {
        const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
        for (unsigned i = 0; i < workers; ++i) std::thread([this] { work(); }).detach();
    }

    void push(std::function<void()> task) {
        {
            std::lock_guard hold(mutex_);
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock hold(mutex_);
                ready_.wait(hold, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                task();
            } catch (...) {
                // The task's own frame answers its call; a crash past it must not take the worker along.
                log_error("预览任务异常终止");
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace

void spawn_task(std::function<void()> task) {
    // Created on first use and never destroyed: its detached workers wait on it until the process ends.
    static TaskPool* pool = new TaskPool;
    pool->push(std::move(task));
}
