// The one shared application state, built once at start by open_app_state and
// shared by reference count with every handler, tool call and background task.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/blocking.hpp"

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
};

}  // namespace tavrinel
