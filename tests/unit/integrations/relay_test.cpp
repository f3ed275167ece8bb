/*
 * Checks the helpers that shape relay traffic and the dispatch that answers relayed JSON-RPC calls
 * without a store. relay_status_online copies whatever sits under "approvals" in a poll reply, and
 * gives an empty array only when that key is missing or the reply is not an object.
 * relayed_request yields a value only when "request" holds a JSON object. relay_result_body wraps
 * a result in an envelope carrying both the relay id and the RPC id. RelayCadence takes its two
 * delays from environment variables, which are restored after each case.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "integrations/relay.hpp"
#include "mcp/tools.hpp"
#include "test_support.hpp"

namespace tavrinel {
namespace {

TEST(RelayStatus, OnlineFormTakesApprovalsUnchanged) {
    // Each pair is a poll reply and the approvals expected from it; a present key is copied even
    // when it is null or a string, so only its absence gives [].
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "[]"},
        {"[]", "[]"},
        {"null", "[]"},
        {R"({"approvals": null})", "null"},
        {R"({"approvals": "soon"})", R"("soon")"},
        {R"({"approvals": [{"uid": "u1", "code": "AB12"}], "other": 1})", R"([{"code":"AB12","uid":"u1"}])"},
    };
    for (const auto& [poll, approvals] : cases) {
        SCOPED_TRACE(poll);
        const Json status = relay_status_online(Json::parse(poll));
        EXPECT_EQ(status, (Json{{"approvals", Json::parse(approvals)}, {"connected", true}, {"status", "online"}}));
    }
    // The unreachable form is compared as dumped text, so the exact wording of the note is part of
    // what is checked.
    EXPECT_EQ(relay_status_unreachable().dump(),
              R"({"approvals":[],"connected":false,"note":"Check deployment, network and device credentials. )"
              R"(Local search remains available.","status":"gateway_unreachable"})");
}

TEST(RelayRequest, OnlyAnObjectIsServed) {
    for (const char* poll : {"{}", "[]", "null", R"({"request": null})", R"({"request": "x"})", R"({"request": []})"}) {
        SCOPED_TRACE(poll);
        EXPECT_FALSE(relayed_request(Json::parse(poll)).has_value());
    }
    // An empty object still counts: the kind of value decides, not its content.
    EXPECT_EQ(*relayed_request(Json::parse(R"({"request": {}})")), Json::object());
}

TEST(RelayResultBody, CarriesBothIds) {
    const Json request = Json::parse(R"({"id": "R1", "body": {"jsonrpc": "2.0", "id": 7, "method": "ping"}})");
    EXPECT_EQ(relay_result_body(request, Json::object()).dump(),
              R"({"id":"R1","response":{"id":7,"jsonrpc":"2.0","result":{}}})");
    // With neither id present, both come out as null rather than being left out.
    EXPECT_EQ(relay_result_body(Json::object(), Json::object()).dump(),
              R"({"id":null,"response":{"id":null,"jsonrpc":"2.0","result":{}}})");
}

TEST(RelayDispatch, MethodsAnsweredWithoutTheStore) {
    boost::asio::io_context io;
    // relay_result is handed a null store, so every method exercised here must be answered without
    // touching it.
    auto result_for = [&](const char* rpc) { return testing::run_task(io, relay_result(nullptr, Json::parse(rpc))); };
    const Json unsupported = tool_error_result("Unsupported relay method");
    EXPECT_EQ(unsupported.dump(),
              R"({"content":[{"text":"Unsupported relay method","type":"text"}],"isError":true})");

    EXPECT_EQ(result_for(R"({"id": 1, "method": "ping"})"), Json::object());
    EXPECT_EQ(result_for(R"({"id": 1, "method": "initialize", "params": {}})"), server_info().to_json());
    EXPECT_EQ(result_for(R"({"id": 1, "method": "tools/list"})"), (Json{{"tools", tool_catalogue()}}));
    // Notifications, unknown names, a name differing only in case, a non-string method, a missing
    // method and non-object messages all fall to the same tool error.
    for (const char* rpc : {R"({"method": "notifications/initialized"})", R"({"id": 2, "method": "resources/list"})",
                            R"({"id": 2, "method": "PING"})", R"({"id": 2, "method": 5})", R"({"id": 2})", "null",
                            "[]"}) {
        SCOPED_TRACE(rpc);
        EXPECT_EQ(result_for(rpc), unsupported);
    }
}

}  // namespace
}  // namespace tavrinel

namespace tavrinel {
namespace {

TEST(RelayCadence, DefaultsAndTestOverrides) {
    using std::chrono::milliseconds;
    struct Case {
        std::optional<std::string> pause;
        std::optional<std::string> retry;
        milliseconds after_success;
        milliseconds after_failure;
    };
    // Unset variables give 500 and 5000 ms. A plain non-negative number overrides the default,
    // even 0, while empty, negative or suffixed text falls back to it.
    const Case cases[] = {
        {std::nullopt, std::nullopt, milliseconds(500), milliseconds(5000)},
        {"100", "800", milliseconds(100), milliseconds(800)},
        {"", "0", milliseconds(500), milliseconds(0)},
        {"-5", "12ms", milliseconds(500), milliseconds(5000)},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv pause("TAVRINEL_RELAY_PAUSE_MS", c.pause);
        testing::ScopedEnv retry("TAVRINEL_RELAY_RETRY_MS", c.retry);
        const RelayCadence cadence = RelayCadence::from_env();
        EXPECT_EQ(cadence.after_success, c.after_success);
        EXPECT_EQ(cadence.after_failure, c.after_failure);
    }
}

}  // namespace
}  // namespace tavrinel
