#include "common/fair_mutex.hpp"

namespace tavrinel {

void FairMutex::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++serving_;
    }
    // Every waiter looks; only the next ticket goes on.
    turn_.notify_all();
}

std::uint64_t FairMutex::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The holder's ticket is serving_ itself.
    return next_ - serving_ - (next_ > serving_ ? 1 : 0);
}

}  // namespace tavrinel
