// A fixed number of worker slots for extractions: a last-in-first-out list of
// idle slots and a semaphore with as many permits as slots, so a held permit
// always finds an idle slot. The caller's order for one extraction:
//   auto permit = co_await pool.acquire();
//   ... mark the job processing (on failure just drop the permit) ...
//   auto worker = co_await pool.take_idle();
//   auto result = co_await worker->call(request);
//   co_await pool.put_back(std::move(worker));   // whatever the call returned
//   permit.release();                             // only then look at `result`
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_mutex.hpp"
#include "common/async_semaphore.hpp"
#include "worker/worker.hpp"

namespace tavrinel {

inline constexpr const char* kPermitImpliesIdleWorker = "permit implies idle worker";

// The pool size from the environment variable `name`: an unsigned decimal
// number (one optional leading "+", leading zeros allowed, nothing else) from 1
// to 8; anything else, or an unset variable, gives `fallback`.
std::size_t worker_count_from_env(const char* name, std::size_t fallback);
// The same rule applied to a value (nullptr for unset).
std::size_t worker_count_from_value(const char* value, std::size_t fallback);

// n slots in creation order, each with its own copy of the interpreter text.
std::vector<std::shared_ptr<Worker>> build_worker_slots(
    std::size_t n, const std::string& python, const std::filesystem::path& script,
    std::chrono::steady_clock::duration timeout = kWorkerTimeout);

class WorkerPool {
public:
    using Permit = AsyncSemaphore::Permit;

    WorkerPool(std::size_t size, const std::string& python, const std::filesystem::path& script,
               std::chrono::steady_clock::duration timeout = kWorkerTimeout);

    // Waits (first come, first served, no time limit) for one of the permits.
    boost::asio::awaitable<Permit> acquire();
    // The slot given back most recently. Only to be called while holding a
    // permit; an empty list is a broken invariant (throws std::logic_error).
    boost::asio::awaitable<std::shared_ptr<Worker>> take_idle();
    boost::asio::awaitable<void> put_back(std::shared_ptr<Worker> worker);

    std::size_t size() const { return size_; }
    std::size_t available_permits() const { return permits_.available(); }
    // Idle slots at this moment (for tests and diagnostics).
    boost::asio::awaitable<std::size_t> idle_count();

private:
    std::size_t size_;
    AsyncMutex idle_lock_;
    std::vector<std::shared_ptr<Worker>> idle_;  // guarded by idle_lock_
    AsyncSemaphore permits_;
};

}  // namespace tavrinel
