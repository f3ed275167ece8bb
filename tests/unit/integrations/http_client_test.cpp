#include <gtest/gtest.h>

#include "integrations/http_client.hpp"

namespace tavrinel {
namespace {

OutboundResponse answer(long status, std::string body = "") {
    return OutboundResponse{status, std::move(body), "https://g.example.com/device/poll"};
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

TEST(FormEncoding, SpacesAsPlusReservedPercentEncoded) {
    EXPECT_EQ(form_urlencode("a b+c/d:e?f&g=h"), "a+b%2Bc%2Fd%3Ae%3Ff%26g%3Dh");
    EXPECT_EQ(form_urlencode("AZaz09-._*~"), "AZaz09-._*%7E");
    EXPECT_EQ(form_urlencode(std::string("\xc3\xa9")), "%C3%A9");
    EXPECT_EQ(form_urlencode(FormFields{{"k 1", "v"}, {"code", "4/0A"}}), "k+1=v&code=4%2F0A");
}

TEST(OutboundClient, CredentialThatCannotBeAHeaderFailsBeforeSending) {
    auto client = relay_http_client();
    ASSERT_TRUE(client.ok());
    // Port 9 on loopback: nothing listens, but the request must not even try.
    auto request = OutboundRequest::get("http://127.0.0.1:9/device/poll");
    request.with_bearer(std::string(43, 'x') + "\r\nX-Injected: 1");
    auto result = (*client)->perform(request);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message().find("cannot carry"), std::string::npos);
    EXPECT_EQ(result.error().message().find("xxxx"), std::string::npos) << "the credential is never shown";
}

TEST(OutboundClient, ConnectionFailureNamesTheUrl) {
    auto client = relay_http_client();
    ASSERT_TRUE(client.ok());
    auto result = (*client)->perform(OutboundRequest::get("http://127.0.0.1:9/device/poll"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message().rfind("error sending request for url (http://127.0.0.1:9/device/poll)", 0), 0u)
        << result.error().message();
}

}  // namespace
}  // namespace tavrinel
