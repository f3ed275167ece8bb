/*
 * Runs a ticket lock on a standard mutex and condition variable. Plain and yielding callers draw
 * numbered tickets from separate counters, and each unlock wakes every waiter to recheck whose
 * turn it is.
 */
#include "common/fair_mutex.hpp"

namespace tavrinel {

void FairMutex::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return !held_ && served_ == ticket; });
    held_ = true;
    ++served_;
}

void FairMutex::lock_yielding() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_yielding_++;
    // served_ equals next_ only when no plain ticket is outstanding, so a yielding thread waits
    // out every plain one.
    turn_.wait(lock, [&] { return !held_ && served_yielding_ == ticket && served_ == next_; });
    held_ = true;
    ++served_yielding_;
}

void FairMutex::unlock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
    }
    // Every waiter looks; only the next in turn goes on.
    turn_.notify_all();
}

std::uint64_t FairMutex::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (next_ - served_) + (next_yielding_ - served_yielding_);
}

}  // namespace tavrinel
