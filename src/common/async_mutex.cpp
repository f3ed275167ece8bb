/*
 * The mutex is a one-permit semaphore; lock and try_lock hand out its permit as the guard.
 */
#include "common/async_mutex.hpp"

namespace tavrinel {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return semaphore_.acquire(); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() { return semaphore_.try_acquire(); }

}  // namespace tavrinel
