// Work on a file system that may never answer (a network share whose server went away keeps every
// call on it waiting, for minutes or for good): the work runs on a thread of its own, and its caller
// waits for it only up to a deadline. A check that misses its deadline is left hanging; while it
// hangs, no check of the same path or of a path below it is started, so stuck threads never pile up,
// and once it returns the next check runs afresh.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

// How long a command waits for a library's file system to answer before it counts the folder as
// offline for that read. Long enough for a drive that is spinning up, short enough for the window.
inline constexpr std::chrono::milliseconds FILE_SYSTEM_ANSWER_BOUND{1000};

namespace bounded_detail {

// Whether a check of `path`, or of a folder above it, has missed its deadline and not returned yet.
bool hanging_at_or_above(std::string_view path);
void mark_hanging(const std::string& path);
void unmark_hanging(const std::string& path);

template <class T>
struct Shared {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<T> value;
    bool hanging = false;
    std::string path;
};

}  // namespace bounded_detail

// One check on a thread of its own. Safe to move; the thread holds its own share of the state, so
// the check may be dropped while its thread still waits on the file system.
template <class T>
class BoundedCheck {
public:
    // Starts `work` at once, unless a check of `path` or of a folder above it is hanging (then the
    // check answers none without running anything). A thread that cannot be made counts the same.
    static BoundedCheck start(std::string path, std::function<T()> work) {
        BoundedCheck check;
        if (bounded_detail::hanging_at_or_above(path)) return check;
        auto shared = std::make_shared<bounded_detail::Shared<T>>();
        shared->path = std::move(path);
        try {
            std::thread([shared, work = std::move(work)] {
                T value = work();
                std::lock_guard hold(shared->mutex);
                shared->value = std::move(value);
                if (shared->hanging) bounded_detail::unmark_hanging(shared->path);
                shared->answered.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            return check;
        }
        check.shared_ = std::move(shared);
        return check;
    }

    // The work's answer once it has come, waiting at most until `deadline`; none when it was never
    // started or had not answered by then. From then on the check counts as hanging until it returns.
    std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
        if (!shared_) return std::nullopt;
        std::unique_lock hold(shared_->mutex);
        shared_->answered.wait_until(hold, deadline, [this] { return shared_->value.has_value(); });
        if (shared_->value) return shared_->value;
        if (!shared_->hanging) {
            shared_->hanging = true;
            bounded_detail::mark_hanging(shared_->path);
        }
        return std::nullopt;
    }

private:
    std::shared_ptr<bounded_detail::Shared<T>> shared_;
};

// Runs `work` for `path` and waits for it for FILE_SYSTEM_ANSWER_BOUND at most: its answer, or none.
template <class T>
std::optional<T> run_bounded(std::string path, std::function<T()> work) {
    auto check = BoundedCheck<T>::start(std::move(path), std::move(work));
    return check.wait_until(std::chrono::steady_clock::now() + FILE_SYSTEM_ANSWER_BOUND);
}
