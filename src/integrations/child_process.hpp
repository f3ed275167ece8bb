// Starting a program directly (posix_spawn, no shell) and waiting for it.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tavrinel {

struct SpawnSpec {
    // argv[0] is the program: looked up on PATH unless it holds a "/".
    std::vector<std::string> argv;
    // "NAME=value" entries; none means the engine's own environment.
    std::optional<std::vector<std::string>> environment;
    // (from, to) descriptor pairs the child gets as dup2(from, to).
    std::vector<std::pair<int, int>> redirections;
};

// The child's process id, or the operating system's failure to start it.
Result<pid_t> spawn_program(const SpawnSpec& spec);

// Waits for the child to end and returns its wait status, checking on a short
// timer so that no thread waits.
boost::asio::awaitable<Result<int>> async_wait_for_exit(pid_t pid);

// True for a wait status of a normal exit with status 0.
bool exited_successfully(int wait_status);

// The engine's environment with `overrides` ("NAME=value") put in place of any
// entries of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

}  // namespace tavrinel
