// An asynchronous mutex for coroutines: `auto guard = co_await mutex.lock();`
// holds it until the guard is dropped. Waiters are served in arrival order and a
// cancelled waiter leaves the queue without taking the lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "common/async_semaphore.hpp"

namespace tavrinel {

class AsyncMutex {
public:
    using Guard = SemaphorePermit;

    AsyncMutex() : semaphore_(1) {}

    boost::asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();
    bool locked() const { return semaphore_.available() == 0; }
    // How many coroutines are queued for the lock (for tests and diagnostics).
    std::size_t waiting() const { return semaphore_.waiting(); }

private:
    AsyncSemaphore semaphore_;
};

}  // namespace tavrinel
