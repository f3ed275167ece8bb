// Shared helpers of the worker tests: fixture paths and running a coroutine to
// its end on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include <string>

namespace worker_test {

inline const std::string kPython = "/usr/bin/python3";

inline std::string fixture(const std::string& name) {
    return std::string(TAVRINEL_SOURCE_DIR) + "/tests/fixtures/" + name;
}

// Runs `task` on `io` until it and everything it started have finished.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

// Like the engine, the tests ignore SIGPIPE so a write to a dead worker fails
// with an error instead of ending the process.
inline void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace worker_test
