/*
 * Workers sleep on wake_ until start() bumps generation_, run the round once, and the last to
 * finish signals done_ for wait(). stop_threads sets stopping_ so sleeping workers return and can
 * be joined.
 */
#include "store/copy/scoring_pool.hpp"

#include <algorithm>

namespace tavrinel {

std::thread ScoringPool::start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

ScoringPool::ScoringPool(std::size_t threads, const ThreadStarter& start) {
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) threads_.push_back(start([this, i] { serve(i); }));
    } catch (...) {
        // A joinable std::thread destroyed unjoined ends the process.
        stop_threads();
        throw;
    }
}

ScoringPool::~ScoringPool() { stop_threads(); }

void ScoringPool::stop_threads() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void ScoringPool::start(Round& round) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        round_ = &round;
        running_ = threads_.size();
        // A new generation marks a new round even when the same Round object is passed again.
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
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        // A worker woken for both a new round and stopping exits without running that round.
        if (stopping_) return;
        seen = generation_;
        Round* round = round_;
        // Releasing the lock lets workers run in parallel and lets start(), wait() and the stop
        // proceed.
        lock.unlock();
        round->run(worker);
        lock.lock();
        if (--running_ == 0) done_.notify_all();
    }
}

std::size_t ScoringPool::default_threads() {
    std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    // For example, 8 processors give 4, 16 give 4, and 1 gives 1.
    return std::clamp<std::size_t>(processors / 2, 1, 4);
}

}  // namespace tavrinel
