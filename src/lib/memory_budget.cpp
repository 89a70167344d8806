// The shared memory budget: one mutex and condition around what the turns hold, and a ticket line so
// that a large request is not passed over for ever by smaller ones that would fit beside the others.
#include "lib/memory_budget.h"

std::uint64_t MemoryBudget::held() const {
    std::lock_guard hold(mutex_);
    return held_;
}

std::uint64_t MemoryBudget::waiting() const {
    std::lock_guard hold(mutex_);
    return next_ticket_ - serving_;
}

void MemoryBudget::wait_for(std::uint64_t bytes) {
    std::unique_lock hold(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(hold, [&] { return ticket == serving_ && (held_ == 0 || held_ + bytes <= capacity_); });
    ++serving_;
    held_ += bytes;
    hold.unlock();
    changed_.notify_all();  // the next in line may fit beside this one
}

void MemoryBudget::add(std::uint64_t bytes) {
    std::lock_guard hold(mutex_);
    held_ += bytes;
}

void MemoryBudget::give_back(std::uint64_t bytes) {
    if (bytes == 0) return;
    {
        std::lock_guard hold(mutex_);
        held_ -= bytes;
    }
    changed_.notify_all();
}

void MemoryTurn::hold(std::uint64_t bytes) {
    if (bytes < budget_.small_) return;
    if (held_ > 0)
        budget_.add(bytes);
    else
        budget_.wait_for(bytes);
    held_ += bytes;
}
