// BreakableMutex: a mutex around a value that breaks for good when a holder unwinds past it.
// A guard released while an exception escapes marks the mutex broken; every later lock() fails at
// once with BROKEN_LOCK_TEXT and the value behind it is never touched again.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

#include "lib/result.h"

inline constexpr const char* BROKEN_LOCK_TEXT = "锁已失效：另一个任务在持有它时异常终止";

template <class T>
class BreakableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->broken_.store(true);
            owner_->mutex_.unlock();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class BreakableMutex;
        explicit Guard(BreakableMutex* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
        BreakableMutex* owner_;
        int exceptions_at_entry_;
    };

    explicit BreakableMutex(T value = T{}) : value_(std::move(value)) {}
    BreakableMutex(const BreakableMutex&) = delete;
    BreakableMutex& operator=(const BreakableMutex&) = delete;

    // Blocks until the mutex is free. Fails with BROKEN_LOCK_TEXT, without waiting for the value,
    // once a holder has unwound past it; a waiter that wakes on a just-broken mutex fails too.
    Result<Guard> lock() {
        if (broken_.load()) return fail(BROKEN_LOCK_TEXT);
        mutex_.lock();
        if (broken_.load()) {
            mutex_.unlock();
            return fail(BROKEN_LOCK_TEXT);
        }
        return Guard(this);
    }

    bool is_broken() const { return broken_.load(); }

    // For tearing down a value that no thread can reach any more (tests, a dropped duplicate state).
    T& unguarded() { return value_; }

private:
    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    T value_;
};
