// The shared memory budget: turns that fit are held together, one that does not waits in line until
// enough is given back, a turn that holds some never waits, and many threads never hold more than the
// budget at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "lib/memory_budget.h"

namespace {

constexpr std::uint64_t CAPACITY = 100;
constexpr std::uint64_t SMALL = 10;

// Waits until `count` requests wait for room; false after ten seconds.
bool waiting_for(const MemoryBudget& budget, std::uint64_t count) {
    for (int i = 0; i < 10000; ++i) {
        if (budget.waiting() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A thread that takes a turn of `bytes` and holds it until told to let go.
class Holder {
public:
    Holder(MemoryBudget& budget, std::uint64_t bytes)
        : thread_([this, &budget, bytes] {
              MemoryTurn turn(budget);
              turn.hold(bytes);
              admitted_ = true;
              while (!let_go_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }) {}
    ~Holder() { release(); }
    bool admitted() const { return admitted_; }
    void release() {
        let_go_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Waits until the turn is held; false after ten seconds.
    bool wait_admitted() const {
        for (int i = 0; i < 10000 && !admitted_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return admitted_;
    }

private:
    std::atomic<bool> admitted_{false};
    std::atomic<bool> let_go_{false};
    std::thread thread_;
};

}  // namespace

TEST(MemoryBudget, TurnsThatFitAreHeldTogetherAndOneThatDoesNotWaitsForRoom) {
    MemoryBudget budget(CAPACITY, SMALL);
    Holder first(budget, 60);
    ASSERT_TRUE(first.wait_admitted());
    Holder second(budget, 40);
    ASSERT_TRUE(second.wait_admitted());
    EXPECT_EQ(budget.held(), 100u);

    Holder third(budget, 30);
    ASSERT_TRUE(waiting_for(budget, 1));
    EXPECT_FALSE(third.admitted());
    first.release();
    ASSERT_TRUE(third.wait_admitted());
    EXPECT_EQ(budget.held(), 70u);
}

TEST(MemoryBudget, ARequestLargerThanTheBudgetWaitsUntilNothingIsHeldThenGoesAlone) {
    MemoryBudget budget(CAPACITY, SMALL);
    Holder small_turn(budget, 20);
    ASSERT_TRUE(small_turn.wait_admitted());
    Holder large(budget, 250);
    ASSERT_TRUE(waiting_for(budget, 1));
    small_turn.release();
    ASSERT_TRUE(large.wait_admitted());
    EXPECT_EQ(budget.held(), 250u);

    Holder after(budget, 20);
    ASSERT_TRUE(waiting_for(budget, 1));
    large.release();
    ASSERT_TRUE(after.wait_admitted());
}

TEST(MemoryBudget, ALaterRequestThatWouldFitWaitsBehindAnEarlierOneThatDoesNot) {
    MemoryBudget budget(CAPACITY, SMALL);
    Holder first(budget, 90);
    ASSERT_TRUE(first.wait_admitted());
    Holder large(budget, 50);
    ASSERT_TRUE(waiting_for(budget, 1));
    Holder modest(budget, 10);
    ASSERT_TRUE(waiting_for(budget, 2));
    EXPECT_FALSE(modest.admitted());
    first.release();
    ASSERT_TRUE(large.wait_admitted());
    ASSERT_TRUE(modest.wait_admitted());
    EXPECT_EQ(budget.held(), 60u);
}

TEST(MemoryBudget, ATurnThatHoldsSomeTakesMoreAtOnceAndSmallRequestsAreNotCounted) {
    MemoryBudget budget(CAPACITY, SMALL);
    std::optional<Holder> other;  // outlives the turn, for which it waits
    {
        MemoryTurn turn(budget);
        turn.hold(SMALL - 1);
        EXPECT_EQ(budget.held(), 0u);
        turn.hold(80);
        other.emplace(budget, 50);
        ASSERT_TRUE(waiting_for(budget, 1));
        // Past the budget, with another waiting: this turn does not wait, or nothing would move.
        turn.hold(80);
        EXPECT_EQ(budget.held(), 160u);
        MemoryTurn unheld(budget);
        unheld.hold(SMALL - 1);  // small: passes the line
        EXPECT_EQ(budget.waiting(), 1u);
    }
    ASSERT_TRUE(other->wait_admitted());
    EXPECT_EQ(budget.held(), 50u);
    other->release();
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, ManyThreadsNeverHoldMoreThanTheBudgetButForOneTurnAlone) {
    MemoryBudget budget(CAPACITY, SMALL);
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::uniform_int_distribution<std::uint64_t> size(SMALL, 2 * CAPACITY);
            for (int i = 0; i < 300; ++i) {
                const std::uint64_t bytes = size(random);
                MemoryTurn turn(budget);
                turn.hold(bytes);
                const std::uint64_t held = budget.held();
                if (held > CAPACITY && held != bytes) over = true;
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(over);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}
