// Turns under a shared memory budget: work that holds a large buffer for a while (a decode that keeps
// a whole picture, or everything a JPEG of several scans has read) asks for its bytes before it
// allocates them, and waits, in the order of asking, while others hold too much of the budget; so
// that many threads never hold many such buffers at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class MemoryBudget {
public:
    // Turns hold at most `capacity` bytes together, but for one turn alone, which may hold more;
    // requests below `small` pass at once and are not counted.
    MemoryBudget(std::uint64_t capacity, std::uint64_t small) : capacity_(capacity), small_(small) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // What the turns hold now, and how many wait for room (for the tests and the benchmarks).
    std::uint64_t held() const;
    std::uint64_t waiting() const;

private:
    friend class MemoryTurn;
    void wait_for(std::uint64_t bytes);
    void add(std::uint64_t bytes);
    void give_back(std::uint64_t bytes);

    const std::uint64_t capacity_;
    const std::uint64_t small_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t held_ = 0;
    std::uint64_t next_ticket_ = 0;  // the place in line of the next request that waits
    std::uint64_t serving_ = 0;      // the place in line admitted next
};

// What one piece of work holds under a budget; all of it is given back when the turn ends. A turn that
// holds nothing yet waits for room; one that already holds some takes more at once, past the budget if
// need be, so that nothing waits while holding memory that others wait for.
class MemoryTurn {
public:
    explicit MemoryTurn(MemoryBudget& budget) : budget_(budget) {}
    MemoryTurn(const MemoryTurn&) = delete;
    MemoryTurn& operator=(const MemoryTurn&) = delete;
    ~MemoryTurn() { budget_.give_back(held_); }

    // Before `bytes` are allocated: waits, when they are not small and this turn holds nothing, until
    // they fit beside what the other turns hold (a request larger than the budget: until no other
    // turn holds anything); a request that came earlier is served first.
    void hold(std::uint64_t bytes);

private:
    MemoryBudget& budget_;
    std::uint64_t held_ = 0;
};
