#include <gtest/gtest.h>

#include <sys/stat.h>

#include "integrations/config.hpp"
#include "integrations/google_sign_in.hpp"
#include "integrations/integration_state.hpp"
#include "test_support.hpp"

namespace tavrinel {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Pkce, ChallengeIsUrlSafeBase64OfSha256WithoutPadding) {
    // Expected values computed independently (Python hashlib + base64).
    EXPECT_EQ(pkce_challenge("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
              "qK5ubukpq-o6_PxSWMjM1vhSc-DUYm0mxyefMlD3fI4");
    EXPECT_EQ(pkce_challenge(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(Pkce, StateAndVerifierAreTwoFreshUuidsOf64HexDigits) {
    const std::string a = random_sign_in_text();
    const std::string b = random_sign_in_text();
    EXPECT_NE(a, b);
    for (const std::string& text : {a, b}) {
        ASSERT_EQ(text.size(), 64u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The version nibble of each UUID.
        EXPECT_EQ(text[12], '4');
        EXPECT_EQ(text[32 + 12], '4');
    }
}

TEST(AuthorizationUrl, QueryPairsInOrderAndFormEncoded) {
    const std::string url = authorization_url("https://accounts.example.com/o/oauth2/v2/auth", "id 1&x.apps",
                                              google_redirect_uri(4242), "st", "ch");
    EXPECT_EQ(url,
              "https://accounts.example.com/o/oauth2/v2/auth?client_id=id+1%26x.apps"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4242%2Foauth%2Fgoogle%2Fcallback"
              "&response_type=code&scope=openid+email+profile&state=st&code_challenge=ch"
              "&code_challenge_method=S256");
}

TEST(AuthorizationUrl, EndpointsTakeTheirEnvironmentOverride) {
    {
        ScopedEnv auth("TAVRINEL_GOOGLE_AUTH_BASE", std::nullopt);
        ScopedEnv token("TAVRINEL_GOOGLE_TOKEN_BASE", std::nullopt);
        ScopedEnv userinfo("TAVRINEL_GOOGLE_USERINFO_BASE", std::nullopt);
        EXPECT_EQ(google_authorization_endpoint(), "https://accounts.google.com/o/oauth2/v2/auth");
        EXPECT_EQ(google_token_endpoint(), "https://oauth2.googleapis.com/token");
        EXPECT_EQ(google_userinfo_endpoint(), "https://openidconnect.googleapis.com/v1/userinfo");
    }
    ScopedEnv token("TAVRINEL_GOOGLE_TOKEN_BASE", "http://127.0.0.1:9/");
    EXPECT_EQ(google_token_endpoint(), "http://127.0.0.1:9/token");
}

TEST(CallbackQuery, DecodedWithTheLastValueOfARepeatedKey) {
    auto query = parse_query("state=a%20b&code=4%2F0A+x&state=second&empty=&flag&bad=%zz");
    EXPECT_EQ(query.at("state"), "second");
    EXPECT_EQ(query.at("code"), "4/0A x");
    EXPECT_EQ(query.at("empty"), "");
    EXPECT_EQ(query.at("flag"), "");
    EXPECT_EQ(query.at("bad"), "%zz");
    EXPECT_TRUE(parse_query("").empty());
}

TEST(CallbackCheck, StateAndAgeRules) {
    const auto start = std::chrono::steady_clock::time_point(1000s);
    const PendingSignIn pending{std::string(64, 'a'), std::string(64, 'b'), start};
    struct Case {
        const char* name;
        std::optional<std::string> state;
        std::chrono::steady_clock::time_point now;
        bool passes;
    };
    const Case cases[] = {
        {"at once", pending.state, start, true},
        {"exactly 600 s", pending.state, start + 600s, true},
        {"a nanosecond late", pending.state, start + 600s + 1ns, false},
        {"clock before the start", pending.state, start - 5s, true},
        {"no state", std::nullopt, start, false},
        {"last byte differs", std::string(63, 'a') + "b", start, false},
        {"prefix of the state", std::string(63, 'a'), start, false},
        {"longer than the state", std::string(65, 'a'), start, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Status result = check_sign_in(pending, c.state, c.now);
        EXPECT_EQ(result.ok(), c.passes);
        if (!c.passes) {
            EXPECT_EQ(result.error().message(), "Sign-in state is invalid or expired");
        }
    }
}

TEST(AccountRecord, ThreeKeysInOrderNullWhereMissing) {
    EXPECT_EQ(account_record(Json{{"sub", "42"}, {"email", "a@b.c"}, {"name", "Ann"}, {"picture", "p"}}),
              R"({"email":"a@b.c","name":"Ann","sub":"42"})");
    EXPECT_EQ(account_record(Json{{"sub", "42"}}), R"({"email":null,"name":null,"sub":"42"})");
    EXPECT_EQ(account_record(Json{{"sub", "42"}, {"email", 7}}), R"({"email":7,"name":null,"sub":"42"})");
}

TEST(AccountFile, WrittenWholeWithOwnerOnlyModeAndNoTemporaryLeft) {
    TempDir dir;
    const auto path = dir.path / "account.json";
    testing::write_text(path, "an older, longer record that must be replaced whole");
    ::chmod(path.c_str(), 0644);

    ASSERT_TRUE(write_account_file(dir.path, R"({"email":null,"name":null,"sub":"1"})").ok());
    EXPECT_EQ(testing::read_text(path), R"({"email":null,"name":null,"sub":"1"})");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AccountFile, MissingDirectoryGivesTheFileSystemsMessage) {
    TempDir dir;
    const auto missing = dir.path / "no-such-dir";
    const Status result = write_account_file(missing, "{}");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavrinel
