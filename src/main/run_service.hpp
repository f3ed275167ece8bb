// The start-up sequence and, in HTTP mode, the main loop: logging, command
// line, both loopback listeners, the shared state, then either MCP over
// standard input and output or job recovery, the relay and both servers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "common/error.hpp"

namespace tavrinel {

struct Runtime;
class Store;

// In HTTP mode returns only with a failure; in --stdio mode when the MCP
// exchange ends.
boost::asio::awaitable<Status> run_service(Runtime& runtime);

// Against the current directory, without touching anything else on disk: "."
// components and repeated separators dropped, ".." and a trailing separator kept.
Result<std::filesystem::path> make_absolute_lexically(const std::filesystem::path& path);

// The start-up recovery of HTTP mode: the store fails the jobs and sources an
// earlier run left queued or processing, and the folders of those sources
// (`sources/<id>` in the data directory) are removed, as a failed ingestion's
// are; removal failures are ignored. A failure of the store ends start-up.
Status recover_interrupted_ingestions(Store& store, const std::filesystem::path& data_dir);

}  // namespace tavrinel
