// The asynchronous runtime the whole engine runs on: one io_context driven by
// one thread per logical processor, plus a pool for blocking file work and
// threads of their own for store operations.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tavrinel {

struct Runtime {
    boost::asio::io_context io;
    boost::asio::thread_pool blocking;
    boost::asio::thread_pool store_threads;
    std::size_t io_threads;
    // The process's arguments, program name first, for Args::parse.
    std::vector<std::string> arguments;

    Runtime(std::size_t io_thread_count, std::size_t blocking_thread_count, std::size_t store_thread_count,
            std::vector<std::string> arguments);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
};

// Raises the soft limit on open descriptors to the hard limit: connections,
// worker pipes and media files all take descriptors, and the soft limit a
// shell hands down is often far below what the process may have.
void raise_descriptor_limit();

// Builds the runtime, runs run_service on it to completion (blocking the calling
// thread) and returns its result. A runtime that cannot be built ends the
// process with status 101.
Status start_runtime(std::vector<std::string> arguments);

// The process's exit status for run_service's result; a failure's printout
// goes to standard error.
int exit_status_for(const Status& result);

}  // namespace tavrinel
