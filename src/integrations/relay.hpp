// The cloud relay: one background task that long-polls the cloud gateway with
// this device's credential, publishes the connections waiting for approval in
// the relay status, answers at most one relayed MCP request per poll with the
// local tools, and posts the answer back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "common/json.hpp"

namespace tavrinel {

struct AppState;

inline constexpr const char* kUnsupportedRelayMethod = "Unsupported relay method";
inline constexpr const char* kGatewayUnreachableNote =
    "Check deployment, network and device credentials. Local search remains available.";
inline constexpr const char* kGatewayAnswerTooLargeNote =
    "The gateway's answer is too large. Local search remains available.";
// Logged, with the reason, each time the reason for refusing cloud-device.json changes.
inline constexpr const char* kConfigRefusedLog = "Cloud device configuration refused; the relay waits";

// The pauses between cycles: after a good cycle, and after a failed one or
// while the configuration is missing or invalid. TAVRINEL_RELAY_PAUSE_MS and
// TAVRINEL_RELAY_RETRY_MS may shorten them (tests); 500 ms and 5 s otherwise.
struct RelayCadence {
    std::chrono::milliseconds after_success{500};
    std::chrono::milliseconds after_failure{5000};

    static RelayCadence from_env();
};

// Starts the relay loop as a detached task on the state's executor.
void spawn_cloud_relay(std::shared_ptr<AppState> app);

// Never returns.
boost::asio::awaitable<void> cloud_relay_loop(std::shared_ptr<AppState> app, RelayCadence cadence);

// Pieces of one cycle.
Json relay_status_online(const Json& poll_answer);
Json relay_status_unreachable(const char* note = kGatewayUnreachableNote);
// The relayed request R of a poll answer, when its `request` is an object.
std::optional<Json> relayed_request(const Json& poll_answer);
// The JSON-RPC `result` for one relayed message `rpc` (R's `body`).
boost::asio::awaitable<Json> relay_result(std::shared_ptr<AppState> app, const Json& rpc);
// {"id": R's id or null, "response": {"id", "jsonrpc": "2.0", "result"}}.
Json relay_result_body(const Json& request, Json result);

}  // namespace tavrinel
