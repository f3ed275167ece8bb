/*
 * Reads the pool size from an environment value and builds the slots; the pool then pairs a
 * semaphore with an idle list of the same size. take_idle and put_back pop and push at the back of
 * that list under idle_lock_, so the slot given back last is the next one taken. A permit holder
 * finds a slot as long as every taken slot is put back.
 */
#include "worker/worker_pool.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace tavrinel {

std::size_t worker_count_from_value(const char* value, std::size_t fallback) {
    if (value == nullptr) return fallback;
    std::string_view text(value);
    // Only one leading '+' is dropped: "+" alone becomes empty and gives the fallback, and "++3"
    // fails the digit check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fallback;
    std::uint64_t number = 0;
    for (char c : text) {
        // Digits only: no white space, no sign after the first, no other byte (so
        // nothing that is not UTF-8 either).
        if (c < '0' || c > '9') return fallback;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Stops before number * 10 + digit can pass the 64-bit maximum, so a very long digit
        // string gives the fallback instead of wrapping into the range 1 to 8.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
        number = number * 10 + digit;
    }
    // Leading zeros pass: "008" gives 8, while "0" or "000" gives the fallback.
    if (number < 1 || number > 8) return fallback;
    return static_cast<std::size_t>(number);
}

std::size_t worker_count_from_env(const char* name, std::size_t fallback) {
    return worker_count_from_value(std::getenv(name), fallback);
}

std::vector<std::shared_ptr<Worker>> build_worker_slots(std::size_t n, const std::string& python,
                                                        const std::filesystem::path& script,
                                                        std::chrono::steady_clock::duration timeout) {
    std::vector<std::shared_ptr<Worker>> slots;
    slots.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        slots.push_back(std::make_shared<Worker>(std::string(python), script, timeout));
    return slots;
}

WorkerPool::WorkerPool(std::size_t size, const std::string& python, const std::filesystem::path& script,
                       std::chrono::steady_clock::duration timeout)
    : size_(size), idle_(build_worker_slots(size, python, script, timeout)), permits_(size) {}

boost::asio::awaitable<WorkerPool::Permit> WorkerPool::acquire() { return permits_.acquire(); }

boost::asio::awaitable<std::shared_ptr<Worker>> WorkerPool::take_idle() {
    auto guard = co_await idle_lock_.lock();
    // Reached only when a caller takes a slot without a permit or keeps one without putting it
    // back.
    if (idle_.empty()) throw std::logic_error(kPermitImpliesIdleWorker);
    auto worker = std::move(idle_.back());
    idle_.pop_back();
    co_return worker;
}

// Callers never cancel an extraction between take_idle and put_back: a slot
// that is not given back would break the invariant above.
boost::asio::awaitable<void> WorkerPool::put_back(std::shared_ptr<Worker> worker) {
    auto guard = co_await idle_lock_.lock();
    idle_.push_back(std::move(worker));
}

boost::asio::awaitable<std::size_t> WorkerPool::idle_count() {
    auto guard = co_await idle_lock_.lock();
    co_return idle_.size();
}

}  // namespace tavrinel
