// The asynchronous runtime the whole engine runs on: one io_context driven by
// one thread per logical processor, plus a pool for blocking file work and
// threads of their own for store operations.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/thread_group.hpp"
#include "common/thread_pool.hpp"

namespace tavrinel {

// How many threads each part of the runtime gets.
struct RuntimeThreads {
    std::size_t io = 1;
    std::size_t blocking = 1;
    std::size_t store = 1;
};

// Every thread is running once it is built; dropping it stops and joins them
// all, the io_context's first.
struct Runtime {
    boost::asio::io_context io;
    // The io_context's threads wait for work until the runtime ends.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_work;
    ThreadPool blocking;
    ThreadPool store_threads;
    // The process's arguments, program name first, for Args::parse.
    std::vector<std::string> arguments;
    // Last, so that they end first.
    ThreadGroup io_threads;

    // Throws std::runtime_error naming the pool when a thread cannot be
    // started; every thread started before it has ended by then.
    Runtime(RuntimeThreads threads, std::vector<std::string> arguments, const ThreadStarter& starter = start_thread);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
};

// Raises the soft limit on open descriptors to the hard limit: connections,
// worker pipes and media files all take descriptors, and the soft limit a
// shell hands down is often far below what the process may have.
void raise_descriptor_limit();

// Builds the runtime, runs run_service on it to completion (blocking the calling
// thread) and returns its result. A runtime that cannot be built, a thread
// that cannot be started included, ends the process with status 101 and
// "Failed building the Runtime: " and the cause on standard error.
Status start_runtime(std::vector<std::string> arguments);

// The process's exit status for run_service's result; a failure's printout
// goes to standard error.
int exit_status_for(const Status& result);

}  // namespace tavrinel
