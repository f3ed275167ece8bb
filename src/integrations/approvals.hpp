// The user's side of the cloud connection: the gateway status, approving or
// denying a waiting assistant connection, and revoking every assistant.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tavrinel {

struct AppState;

inline constexpr const char* kChooseAssistantRequest = "Choose an assistant request";
inline constexpr const char* kChooseAllowOrDeny = "Choose allow or deny";
inline constexpr const char* kCloudNote = "Cloud access requires this computer online and an approved assistant connection.";

// {"configured", "endpoint", "note", "relay"}; never fails.
boost::asio::awaitable<Json> cloud_status(std::shared_ptr<AppState> app);
// The gateway's JSON answer to the approval, unchanged.
boost::asio::awaitable<Result<Json>> approve_connection(std::shared_ptr<AppState> app, Json body);
// {"revoked": true} once the gateway has answered with a 2xx status.
boost::asio::awaitable<Result<Json>> revoke_connections(std::shared_ptr<AppState> app);

}  // namespace tavrinel
