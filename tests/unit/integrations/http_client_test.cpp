#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "canned_server.hpp"
#include "integrations/http_client.hpp"
#include "test_support.hpp"

namespace tavrinel {
namespace {

OutboundResponse answer(long status, std::string body = "") {
    return OutboundResponse{status, std::move(body), "https://g.example.com/device/poll", "answer too large (test)"};
}

TEST(OutboundStatusCheck, OnlyFourAndFiveHundredsFail) {
    struct Case {
        long status;
        bool passes;
        bool passes_strict;
    };
    const Case cases[] = {
        {200, true, true}, {204, true, true}, {302, true, false}, {399, true, false},
        {400, false, false}, {401, false, false}, {404, false, false}, {500, false, false},
        {599, false, false}, {600, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(check_status(answer(c.status)).ok(), c.passes);
        EXPECT_EQ(check_success(answer(c.status)).ok(), c.passes_strict);
    }
}

TEST(OutboundStatusCheck, MessagesNameStatusAndUrl) {
    EXPECT_EQ(check_status(answer(401)).error().message(),
              "HTTP status client error (401 Unauthorized) for url (https://g.example.com/device/poll)");
    EXPECT_EQ(check_status(answer(503)).error().message(),
              "HTTP status server error (503 Service Unavailable) for url (https://g.example.com/device/poll)");
    EXPECT_EQ(check_success(answer(302)).error().message(),
              "HTTP status redirection (302 Found) for url (https://g.example.com/device/poll)");
}

TEST(OutboundJsonBody, AnyJsonValueButNotAnEmptyBody) {
    EXPECT_EQ(*json_body(answer(200, R"({"a":[1]})")), Json::parse(R"({"a":[1]})"));
    EXPECT_TRUE(json_body(answer(200, "null"))->is_null());
    EXPECT_FALSE(json_body(answer(200, "")).ok());
    EXPECT_FALSE(json_body(answer(200, "{\"a\":")).ok());
}

// `item` `count` times, comma-separated, between `open` and `close`.
std::string repeated(const std::string& open, const std::string& item, std::size_t count, const std::string& close) {
    std::string text = open;
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
    return text + close;
}

// A body of more values than the limit is refused as too large before it is
// parsed, whatever the values; brackets and commas inside strings are not
// values, and text nested too deep is refused by the parser as before.
TEST(OutboundJsonBody, AnswersOfTooManyValuesAreRefused) {
    constexpr std::size_t kLimit = kOutboundAnswerValueLimit;
    const std::string too_large = "answer too large (test)";
    const std::string not_json = "error decoding response body from url (https://g.example.com/device/poll)";
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        // The array and its items.
        {"numbers up to the limit", repeated("[", "0", kLimit - 1, "]"), ""},
        {"numbers one past the limit", repeated("[", "0", kLimit, "]"), too_large},
        {"empty objects past the limit", repeated(R"({"approvals":[)", "{}", kLimit, "]}"), too_large},
        {"empty arrays past the limit", repeated("[", "[]", kLimit, "]"), too_large},
        {"members past the limit", repeated("{", R"("k":0)", kLimit, "}"), too_large},
        {"one string of brackets, commas and quotes",
         repeated(R"({"text":")", R"([{\"\\)", kLimit, R"("})"), ""},
        {"nested past the parser's limit", std::string(2 * kLimit, '[') + std::string(2 * kLimit, ']'), not_json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.body.size(), kOutboundAnswerLimit);
        auto parsed = json_body(answer(200, c.body));
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.ok()) << parsed.error().message();
        } else {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error().message(), c.error);
        }
    }
}

TEST(FormEncoding, SpacesAsPlusReservedPercentEncoded) {
    EXPECT_EQ(form_urlencode("a b+c/d:e?f&g=h"), "a+b%2Bc%2Fd%3Ae%3Ff%26g%3Dh");
    EXPECT_EQ(form_urlencode("AZaz09-._*~"), "AZaz09-._*%7E");
    EXPECT_EQ(form_urlencode(std::string("\xc3\xa9")), "%C3%A9");
    EXPECT_EQ(form_urlencode(FormFields{{"k 1", "v"}, {"code", "4/0A"}}), "k+1=v&code=4%2F0A");
}

// Runs one request on a fresh client on `io` and returns the outcome.
Result<OutboundResponse> send_once(boost::asio::io_context& io, OutboundRequest request) {
    auto client = relay_http_client();
    if (!client.ok()) return std::move(client).error();
    auto task = [](std::shared_ptr<HttpClient> c, OutboundRequest r) -> boost::asio::awaitable<Result<OutboundResponse>> {
        co_return co_await c->send(std::move(r));
    };
    return testing::run_task(io, task(*client, std::move(request)));
}

TEST(OutboundClient, CredentialThatCannotBeAHeaderFailsBeforeSending) {
    boost::asio::io_context io;
    // Port 9 on loopback: nothing listens, but the request must not even try.
    auto request = OutboundRequest::get("http://127.0.0.1:9/device/poll", kGatewayAnswerTooLarge);
    request.with_bearer(std::string(43, 'x') + "\r\nX-Injected: 1");
    auto result = send_once(io, std::move(request));
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message().find("cannot carry"), std::string::npos);
    EXPECT_EQ(result.error().message().find("xxxx"), std::string::npos) << "the credential is never shown";
}

TEST(OutboundClient, ConnectionFailureNamesTheUrl) {
    boost::asio::io_context io;
    auto result = send_once(io, OutboundRequest::get("http://127.0.0.1:9/device/poll", kGatewayAnswerTooLarge));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message().rfind("error sending request for url (http://127.0.0.1:9/device/poll)", 0), 0u)
        << result.error().message();
}

// Answers past the limit fail with the request's own message, however they
// come: declared too long, chunked past the limit, or without end.
TEST(OutboundClient, AnswersPastTheLimitAreRefused) {
    constexpr std::size_t kLimit = kOutboundAnswerLimit;
    struct Case {
        const char* name;
        testing::CannedAnswer answer;
        std::optional<std::size_t> body_size;  // nullopt: refused as too large
    };
    const Case cases[] = {
        {"exactly the limit", testing::CannedAnswer::sized(kLimit), kLimit},
        {"declared one byte over", testing::CannedAnswer::sized(kLimit + 1), std::nullopt},
        {"chunked one byte over", testing::CannedAnswer::chunked(kLimit + 1), std::nullopt},
        {"endless", testing::CannedAnswer::endless(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CannedServer server({c.answer});
        boost::asio::io_context io;
        auto result = send_once(io, OutboundRequest::get(server.url("/device/poll"), "answer too large (test)"));
        if (c.body_size) {
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(result->status, 200);
            EXPECT_EQ(result->body.size(), *c.body_size);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), "answer too large (test)");
        }
    }
}

// A request that waits for its answer holds no thread: on an io_context of
// one thread, a second client's request is answered meanwhile.
TEST(OutboundClient, AWaitingRequestHoldsNoThread) {
    testing::CannedServer slow({testing::CannedAnswer::held("slow")});
    testing::CannedServer quick({testing::CannedAnswer::sized(5)});
    boost::asio::io_context io;
    auto both = [&]() -> boost::asio::awaitable<std::pair<std::string, std::size_t>> {
        auto first = relay_http_client();
        auto second = relay_http_client();
        auto held = (*first)->send(OutboundRequest::get(slow.url("/held"), kGatewayAnswerTooLarge));
        auto answered = [&]() -> boost::asio::awaitable<std::size_t> {
            auto r = co_await (*second)->send(OutboundRequest::get(quick.url("/quick"), kGatewayAnswerTooLarge));
            // The slow answer goes out only after the quick one has come back.
            slow.release();
            co_return r.ok() ? r->body.size() : 0;
        };
        using namespace boost::asio::experimental::awaitable_operators;
        auto race = std::move(held) && answered();
        auto [slow_answer, quick_size] = co_await std::move(race);
        co_return std::make_pair(slow_answer.ok() ? slow_answer->body : slow_answer.error().message(), quick_size);
    };
    auto [slow_body, quick_size] = testing::run_task(io, both());
    EXPECT_EQ(quick_size, 5u);
    EXPECT_EQ(slow_body, "slow");
}

// One client's requests may share a connection: the second goes over the
// connection the first one opened.
TEST(OutboundClient, AClientKeepsItsConnectionBetweenRequests) {
    testing::CannedServer server({testing::CannedAnswer::sized(3), testing::CannedAnswer::sized(4)});
    boost::asio::io_context io;
    auto client = relay_http_client();
    ASSERT_TRUE(client.ok());
    auto two = [&]() -> boost::asio::awaitable<std::pair<std::size_t, std::size_t>> {
        auto a = co_await (*client)->send(OutboundRequest::get(server.url("/one"), kGatewayAnswerTooLarge));
        auto b = co_await (*client)->send(OutboundRequest::get(server.url("/two"), kGatewayAnswerTooLarge));
        co_return std::make_pair(a.ok() ? a->body.size() : 0, b.ok() ? b->body.size() : 0);
    };
    auto [first, second] = testing::run_task(io, two());
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(second, 4u);
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace tavrinel
