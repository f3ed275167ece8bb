// A few threads of the store's own that run one search's vector scoring in
// parallel. The search that holds the store's lock starts a round, does its own
// share (the keyword statement, then any chunks still unclaimed) and waits for
// the round to end. The pool's threads take no lock of the store, do no I/O and
// wait on nothing but the next round, so that wait is the search's own
// computation finishing, never a wait on another task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrinel {

class ScoringPool {
public:
    // The work of one round: run(worker) is called once on every pool thread,
    // with worker in 0..threads()-1; the caller's own share is its business.
    class Round {
    public:
        virtual void run(std::size_t worker) = 0;

    protected:
        ~Round() = default;
    };

    // Starts one thread running `body`; throws (std::system_error) when the
    // system refuses a thread. Tests stand in a refusal of their own.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
    static std::thread start_thread(std::function<void()> body);

    // Throws what starting a thread throws; the threads already started are
    // ended first, so a refused thread never takes the process down.
    explicit ScoringPool(std::size_t threads, const ThreadStarter& start = start_thread);
    ~ScoringPool();  // ends the threads after any round in progress
    ScoringPool(const ScoringPool&) = delete;
    ScoringPool& operator=(const ScoringPool&) = delete;

    std::size_t threads() const { return threads_.size(); }

    // Hands `round` to every thread and returns at once. One round at a time:
    // the store's lock already serialises the searches that start them.
    void start(Round& round);
    // Returns once every thread has finished the round that start() began.
    void wait();

    // How many threads a store uses on this machine: the scan is bound by memory
    // bandwidth, which a few cores saturate.
    static std::size_t default_threads();

private:
    void serve(std::size_t worker);
    void stop_threads();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Round* round_ = nullptr;
    std::uint64_t generation_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Waits for a started round on every way out of a scope, so that no thread
// still reads what the round points to once the scope is left.
class RoundGuard {
public:
    RoundGuard(ScoringPool& pool, ScoringPool::Round& round) : pool_(&pool) { pool.start(round); }
    ~RoundGuard() { finish(); }
    RoundGuard(const RoundGuard&) = delete;
    RoundGuard& operator=(const RoundGuard&) = delete;
    void finish() {
        if (pool_ != nullptr) pool_->wait();
        pool_ = nullptr;
    }

private:
    ScoringPool* pool_;
};

}  // namespace tavrinel
