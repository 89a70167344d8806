// The breakable mutex: a holder that unwinds breaks it for every later user, on every thread.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "lib/lock.h"

// A write made through one guard is seen by the next lock, and a normal release leaves the mutex
// whole. The first dereference opens the result that lock returns; the second reaches the held
// value.
TEST(BreakableMutex, LocksAndReleases) {
    BreakableMutex<int> mutex(1);
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        **guard = 2;
    }
    auto again = mutex.lock();
    ASSERT_TRUE(again);
    EXPECT_EQ(**again, 2);
    EXPECT_FALSE(mutex.is_broken());
}

// The guard is still alive when the exception leaves the lambda's try block, so it is destroyed
// during unwinding. From then on, lock fails with BROKEN_LOCK_TEXT on another thread and on the
// main thread alike.
TEST(BreakableMutex, ThreadThatUnwindsWhileHoldingBreaksItForOthers) {
    BreakableMutex<int> mutex(0);
    std::thread crashing([&] {
        try {
            auto guard = mutex.lock();
            ASSERT_TRUE(guard);
            throw std::runtime_error("job crashed");
        } catch (const std::runtime_error&) {
        }
    });
    crashing.join();
    EXPECT_TRUE(mutex.is_broken());

    std::string seen;
    std::thread later([&] {
        auto guard = mutex.lock();
        ASSERT_FALSE(guard);
        seen = guard.error();
    });
    later.join();
    EXPECT_EQ(seen, BROKEN_LOCK_TEXT);
    EXPECT_FALSE(mutex.lock());
}

// The exception is thrown and caught while the guard is held, so unwinding is over before the
// guard goes out of scope, and its release is an ordinary one.
TEST(BreakableMutex, ExceptionCaughtInsideTheHoldDoesNotBreakIt) {
    BreakableMutex<int> mutex(0);
    {
        auto guard = mutex.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_TRUE(mutex.lock());
}

TEST(BreakableMutex, TakingItDuringAnotherUnwindStillWorks) {
    // A guard taken by a destructor during unwinding and released there must not break the mutex.
    BreakableMutex<int> mutex(0);
    struct TakesLockOnUnwind {
        BreakableMutex<int>* mutex;
        // This guard is created and destroyed while an unrelated exception unwinds. Unwinding at
        // release time alone must therefore not count as a break.
        ~TakesLockOnUnwind() { auto guard = mutex->lock(); }
    };
    try {
        TakesLockOnUnwind taker{&mutex};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.is_broken());
}
