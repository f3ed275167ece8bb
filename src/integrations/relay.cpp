/*
 * Runs the cloud relay loop. Each pass reads the device configuration and, when it is valid, runs
 * a cycle: poll the gateway, publish the relay status, serve at most one relayed JSON-RPC request
 * with the local tools, and post its result back. Every status is published by replacing the whole
 * value behind relay_status's mutex. Between passes the loop sleeps for the success or failure
 * pause, which is read once from the environment when the task is spawned.
 */
#include "integrations/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "common/log.hpp"
#include "integrations/config.hpp"
#include "integrations/http_client.hpp"
#include "integrations/integration_state.hpp"
#include "mcp/tools.hpp"

namespace tavrinel {

namespace {

std::optional<std::chrono::milliseconds> millis_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    const std::string_view text(value);
    long long ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Only a whole, non-negative decimal is taken. "250" gives 250 ms, while "250ms" (text left
    // over), "-1" or an out-of-range value give nothing, so the default stays.
    if (ec != std::errc() || end != text.data() + text.size() || ms < 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

// Null when `value` is not an object or lacks `key`; the pointer points into `value` and is valid
// only as long as it is.
const Json* member(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

Json member_or_null(const Json& value, const char* key) {
    const Json* found = member(value, key);
    return found ? *found : Json(nullptr);
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// What check_cloud_config gives as the reason for a missing file.
std::string missing_config_reason() { return Error::os(ENOENT).message(); }

// The lock is held only for the assignment, and the status is moved in whole, so readers never see
// a half-built value.
boost::asio::awaitable<void> publish(AppState& app, Json status) {
    auto& slot = app.integrations->relay_status;
    auto guard = co_await slot.mutex.lock();
    slot.value = std::move(status);
}

// Steps 2 to 5 of a cycle: poll, publish, serve. A failure ends the cycle.
boost::asio::awaitable<Status> relay_cycle(std::shared_ptr<AppState> app, const CloudConfig& config) {
    // A new client each cycle, so no connection outlives the cycle.
    TVL_CO_TRY(std::shared_ptr<HttpClient> client, relay_http_client());

    OutboundRequest poll = OutboundRequest::get(config.base_url + "/device/poll", kGatewayAnswerTooLarge);
    poll.with_bearer(config.device_token);
    TVL_CO_TRY(OutboundResponse poll_answer, co_await client->send(std::move(poll)));
    TVL_CO_TRY_VOID(check_status(poll_answer));
    // A 3xx passes check_status and reaches the JSON read like any other answer.
    TVL_CO_TRY(Json answer, json_body(poll_answer));

    Json online = relay_status_online(answer);
    // Published before serving, so the approvals show even when the relayed request then fails.
    co_await publish(*app, std::move(online));

    const std::optional<Json> request = relayed_request(answer);
    if (!request) co_return Status();
    const Json rpc = member_or_null(*request, "body");
    // A missing `body` becomes null, which relay_result answers as an unsupported method.
    Json result = co_await relay_result(app, rpc);

    // The result goes back through the same client, so it may reuse the poll's connection.
    OutboundRequest post = OutboundRequest::post(config.base_url + "/device/result", kGatewayAnswerTooLarge);
    post.with_bearer(config.device_token).with_json(relay_result_body(*request, std::move(result)));
    TVL_CO_TRY(OutboundResponse post_answer, co_await client->send(std::move(post)));
    TVL_CO_TRY_VOID(check_status(post_answer));
    co_return Status();
}

}  // namespace

RelayCadence RelayCadence::from_env() {
    RelayCadence cadence;
    if (auto ms = millis_from_env("TAVRINEL_RELAY_PAUSE_MS")) cadence.after_success = *ms;
    if (auto ms = millis_from_env("TAVRINEL_RELAY_RETRY_MS")) cadence.after_failure = *ms;
    return cadence;
}

void spawn_cloud_relay(std::shared_ptr<AppState> app) {
    auto executor = app->executor;
    // The executor is copied first because `app` is moved into the loop's arguments in the same
    // call.
    boost::asio::co_spawn(executor, cloud_relay_loop(std::move(app), RelayCadence::from_env()),
                          boost::asio::detached);
}

boost::asio::awaitable<void> cloud_relay_loop(std::shared_ptr<AppState> app, RelayCadence cadence) {
    // Why the configuration was last refused, as logged. A fresh start without
    // the file is the usual state of an engine that is not paired: no word.
    std::string refused_for = missing_config_reason();
    for (;;) {
        CloudConfigCheck check = check_cloud_config(app->data_dir);
        if (!check.config.ok()) {
            // Logged only when the reason changes, so a file that stays invalid warns once rather
            // than on every retry.
            if (check.log_reason != refused_for) {
                log_warn("tavrinel::integrations", kConfigRefusedLog, {{"reason", check.log_reason}});
                refused_for = check.log_reason;
            }
            // Without a configuration there is no connection, whatever the
            // last poll said.
            Json idle = initial_relay_status();
            co_await publish(*app, std::move(idle));
            co_await sleep_for(cadence.after_failure);
            continue;
        }
        // Cleared once a configuration is accepted, so a later refusal, even for a missing file,
        // is logged again.
        refused_for.clear();
        const Status cycle = co_await relay_cycle(app, *check.config);
        if (cycle.ok()) {
            co_await sleep_for(cadence.after_success);
            continue;
        }
        // The failure's own message is dropped: it could name the gateway's
        // answer to our credential, and the status note says what to check.
        // An answer too large to take is said as such.
        const bool too_large = cycle.error().message() == kGatewayAnswerTooLarge;
        // The failure's text is compared with the requests' too-large message. Any other failure,
        // such as a bad status or unreadable JSON, gets the generic note.
        Json unreachable = relay_status_unreachable(too_large ? kGatewayAnswerTooLargeNote : kGatewayUnreachableNote);
        co_await publish(*app, std::move(unreachable));
        co_await sleep_for(cadence.after_failure);
    }
}

Json relay_status_online(const Json& poll_answer) {
    const Json* approvals = member(poll_answer, "approvals");
    // Approvals are copied as the gateway sent them, whatever their type; only an absent key gives
    // an empty array.
    return Json{{"approvals", approvals ? *approvals : Json::array()}, {"connected", true}, {"status", "online"}};
}

Json relay_status_unreachable(const char* note) {
    return Json{{"approvals", Json::array()}, {"connected", false}, {"note", note}, {"status", "gateway_unreachable"}};
}

std::optional<Json> relayed_request(const Json& poll_answer) {
    const Json* request = member(poll_answer, "request");
    if (!request || !request->is_object()) return std::nullopt;
    return *request;
}

boost::asio::awaitable<Json> relay_result(std::shared_ptr<AppState> app, const Json& rpc) {
    const Json* method_value = member(rpc, "method");
    // A missing or non-string method becomes empty and so falls through to the unsupported-method
    // result.
    const std::string method = method_value && method_value->is_string() ? method_value->get<std::string>() : "";
    if (method == "ping") co_return Json::object();
    if (method == "initialize") co_return server_info().to_json();
    if (method == "tools/list") co_return Json{{"tools", tool_catalogue()}};
    if (method == "tools/call") {
        const Json params = member_or_null(rpc, "params");
        const Json* name = member(params, "name");
        const Json* arguments = member(params, "arguments");
        std::string tool = name && name->is_string() ? name->get<std::string>() : "";
        // A non-string name becomes an empty tool name for call_tool. Missing arguments become an
        // empty object, but a present non-object value is passed on as it is.
        Json tool_arguments = arguments ? *arguments : Json::object();
        co_return co_await call_tool(app, std::move(tool), std::move(tool_arguments));
    }
    co_return tool_error_result(kUnsupportedRelayMethod);
}

Json relay_result_body(const Json& request, Json result) {
    const Json rpc = member_or_null(request, "body");
    // Example: request {"id": 7, "body": {"id": 3, "method": "ping"}} with result {} gives {"id":
    // 7, "response": {"id": 3, "jsonrpc": "2.0", "result": {}}}; a missing id at either level
    // becomes null.
    Json response{{"id", member_or_null(rpc, "id")}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
    return Json{{"id", member_or_null(request, "id")}, {"response", std::move(response)}};
}

}  // namespace tavrinel
