// Boost's thread_pool, with threads of its own started through ThreadGroup: a
// thread the system refuses makes the constructor throw after the threads
// already started have ended, where Boost's own constructor would wait for
// them for ever. Everything that takes a boost::asio::thread_pool takes it.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/thread_group.hpp"

namespace tavrinel {

class ThreadPool : public boost::asio::thread_pool {
public:
    // `what` names the pool's work in the failure, which is thrown as
    // std::runtime_error with ThreadGroup's message.
    ThreadPool(std::size_t threads, std::string_view what, const ThreadStarter& starter = start_thread);
    // Stops the pool and joins its threads.
    ~ThreadPool();

    // Stops the pool (work not yet begun is dropped) and waits for its threads
    // to return. Unlike Boost's join, it never waits for work to run out: the
    // threads serve until the pool stops.
    void join();
    void wait() = delete;

private:
    ThreadGroup threads_;
};

}  // namespace tavrinel
