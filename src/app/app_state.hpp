// The one shared application state, built once at start by open_app_state and
// shared by reference count with every handler, tool call and background task.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/search_copy_builder.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"

namespace tavrinel {

class Store;
class Worker;
class WorkerPool;
struct IntegrationState;

struct AppState {
    // Absolute, made lexically from the command line (no links resolved).
    std::filesystem::path data_dir;
    // The same directory resolved once at start (realpath): scope checks compare against it.
    std::filesystem::path data_dir_resolved;
    std::shared_ptr<Store> store;
    std::shared_ptr<Worker> query_worker;
    std::string token;
    std::shared_ptr<WorkerPool> light_pool;
    std::shared_ptr<WorkerPool> heavy_pool;
    std::shared_ptr<IntegrationState> integrations;
    // The ports the listeners actually bound (the command line may ask for 0).
    std::uint16_t ui_port = 0;
    std::uint16_t mcp_port = 0;
    // Where detached tasks (ingestions, relay, set-up) are spawned.
    boost::asio::any_io_executor executor;
    // The runtime's pool for blocking file work (lives as long as the process).
    boost::asio::thread_pool* blocking = nullptr;
    // The runtime's threads for store operations (call_store; lives as long as the process).
    boost::asio::thread_pool* store_threads = nullptr;
    // Builds the store's in-memory search copy and lets searches wait for it.
    std::shared_ptr<SearchCopyBuilder> search_copy_builder = std::make_shared<SearchCopyBuilder>();
};

// What a start gives open_app_state: the paths already made absolute, the
// command line's `python`, the ports the listeners bound (0 in --stdio mode,
// where nothing is bound), and where background work and store operations run.
struct AppStateOptions {
    std::filesystem::path data_dir;
    std::string python;
    std::filesystem::path worker;
    std::uint16_t ui_port = 0;
    std::uint16_t mcp_port = 0;
    boost::asio::any_io_executor executor;
    boost::asio::thread_pool* blocking = nullptr;
    boost::asio::thread_pool* store_threads = nullptr;
};

inline constexpr const char* kInvalidConnectionToken =
    "Connection token is invalid; remove the token file and restart";

// Prepares the data directory (creates `sources`, sets mode 0700), reads or
// creates the connection token, opens the store and builds the pools, the
// query worker and the integration state. The first failing step ends it;
// nothing already done is undone. A failure of the data directory's files
// says what was being done to which path ("Cannot create the data directory
// <path>", "Cannot set the mode of the data directory <path> to 0700",
// "Cannot open the database <path>"), the system's or the store's own message
// being its cause.
Result<std::shared_ptr<AppState>> open_app_state(AppStateOptions options);

// The connection token of `data_dir`: the trimmed text of `connection-token`
// when it exists, else a fresh 64-digit token written there (mode 0600).
// A token shorter than 32 bytes, or holding a byte that no HTTP header can
// carry, fails with kInvalidConnectionToken; a file that cannot be read or
// written with "Cannot read the connection token file <path>" or "Cannot write
// the connection token file <path>", caused by the system's message.
Result<std::string> read_or_create_token(const std::filesystem::path& data_dir);

}  // namespace tavrinel
