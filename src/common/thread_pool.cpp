#include "common/thread_pool.hpp"

#include <stdexcept>

namespace tavrinel {

// No thread of Boost's own (0): each thread of the group lends itself to the
// pool with attach(), which returns once the pool is stopped.
ThreadPool::ThreadPool(std::size_t threads, std::string_view what, const ThreadStarter& starter)
    : boost::asio::thread_pool(0) {
    auto serve = [this] { attach(); };
    auto stop = [this] { boost::asio::thread_pool::stop(); };
    Result<ThreadGroup> started = ThreadGroup::start(threads, serve, stop, what, starter);
    if (!started.ok()) throw std::runtime_error(started.error().message());
    threads_ = std::move(started).value();
}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::join() { threads_.stop_and_join(); }

}  // namespace tavrinel
