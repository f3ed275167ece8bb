/*
 * Runs one Round on every worker thread per start() call. start publishes the round, sets running_
 * to the thread count and bumps generation_ under mutex_; each worker runs round->run(worker)
 * outside the lock, and the last to finish wakes wait(), which clears round_. A new start belongs
 * after wait returns, since it resets running_.
 */
#include "store/scoring_pool.hpp"

#include <algorithm>

namespace tavrinel {

ScoringPool::ScoringPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { serve(i); });
}

ScoringPool::~ScoringPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void ScoringPool::start(Round& round) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        round_ = &round;
        running_ = threads_.size();
        ++generation_;
    }
    wake_.notify_all();
}

void ScoringPool::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
    round_ = nullptr;
}

void ScoringPool::serve(std::size_t worker) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        // Comparing generations rather than testing a flag lets a worker that missed the notify
        // still see the new round.
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        Round* round = round_;
        lock.unlock();
        round->run(worker);
        lock.lock();
        if (--running_ == 0) done_.notify_all();
    }
}

std::size_t ScoringPool::default_threads() {
    std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    // 8 processors give 4, 2 give 1, and 1 gives 0, raised to 1.
    return std::clamp<std::size_t>(processors / 2, 1, 4);
}

}  // namespace tavrinel
