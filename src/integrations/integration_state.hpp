// The integrations block of the shared state: the one Google sign-in in
// progress and the two status objects the browser client shows, each behind
// its own asynchronous mutex. Holders copy, replace or take the value and let
// go of the lock before any file or network work; nobody holds two at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/async_mutex.hpp"
#include "common/async_semaphore.hpp"
#include "common/json.hpp"

namespace tavrinel {

// A value that is only read or replaced while its mutex is held:
//   auto guard = co_await slot.mutex.lock(); slot.value = ...;
template <class T>
struct Locked {
    explicit Locked(T initial) : value(std::move(initial)) {}
    AsyncMutex mutex;
    T value;
};

inline constexpr std::size_t kOutboundCallsAtOnce = 4;

// One Google sign-in in progress; valid for 600 seconds from `started`.
struct PendingSignIn {
    std::string state;
    std::string code_verifier;
    std::chrono::steady_clock::time_point started;
};

struct IntegrationState {
    // The same absolute path as AppState's data_dir (a copy).
    std::filesystem::path data_dir;
    // Empty at start.
    Locked<std::optional<PendingSignIn>> pending_sign_in{std::nullopt};
    // {"approvals": [], "connected": false, "status": "not_configured"} at start.
    Locked<Json> relay_status{Json()};
    // {"running": false, "status": "idle"} at start.
    Locked<Json> runtime_status{Json()};
    // Permits for the outbound requests of the handlers (approve, revoke, the
    // sign-in's token and userinfo), so that a flood of them holds a bounded
    // number of connections and answers; the relay's own requests, one at a
    // time, need none and never wait behind them.
    AsyncSemaphore outbound_calls{kOutboundCallsAtOnce};

    explicit IntegrationState(std::filesystem::path dir);

    // The state with its initial values. Cannot fail.
    static std::shared_ptr<IntegrationState> create(std::filesystem::path data_dir);
};

// The initial status objects, also what a fresh start shows.
Json initial_relay_status();
Json initial_runtime_status();

}  // namespace tavrinel
