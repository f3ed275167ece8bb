/*
 * Exercises the router and the body helpers without a network: `request` builds a header carrying
 * one Host field, `MemoryBody` serves the body from memory, and `run_to_end` drives each awaitable
 * to its result. `RouterTest` registers five routes behind `marking_guard`, so an `x-guarded`
 * header on a response shows that it passed through the guard. Table-driven cases cover exact path
 * matching, 404 and 405 with `Allow`, percent-decoding of path parameters, absolute-form targets,
 * Host checks, target splitting, JSON body reading under content-type and length limits, and
 * multipart boundary parsing.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <vector>

#include "http/body_readers.hpp"
#include "http/router.hpp"
#include "run_to_end.hpp"

namespace tavrinel {
namespace {

namespace asio = boost::asio;
using test_support::run_to_end;

// A body served from memory in the given chunks, or failing with `failure`.
class MemoryBody final : public BodyStream {
public:
    // Serves `chunks` in order, then fails with `failure` on every later call if one is given;
    // otherwise an empty view marks the end of the body.
    explicit MemoryBody(std::deque<std::string> chunks = {}, std::optional<std::string> failure = {})
        : chunks_(std::move(chunks)), failure_(std::move(failure)) {}
    asio::awaitable<Result<std::string_view>> read_some() override {
        // Every call counts, including those that return the error or the end, so tests can show
        // that a reader never read or stopped early.
        ++reads;
        if (!chunks_.empty()) {
            // The view returned below points into `current_`, which keeps the chunk alive after it
            // leaves the deque. It stays valid until the next read_some.
            current_ = std::move(chunks_.front());
            chunks_.pop_front();
            co_return std::string_view(current_);
        }
        if (failure_) co_return Error(*failure_);
        co_return std::string_view{};
    }
    int reads = 0;

private:
    std::deque<std::string> chunks_;
    std::optional<std::string> failure_;
    std::string current_;
};

HttpHeader request(http::verb method, std::string target) {
    HttpHeader header;
    header.method(method);
    header.target(target);
    // One Host field, as an HTTP/1.1 request needs; the Host tests erase it and insert their own.
    header.set(http::field::host, "127.0.0.1:4242");
    return header;
}

// A guard that lets everything through and marks what it passed.
asio::awaitable<HttpResponse> marking_guard(const GuardRequest&, GuardNext next) {
    // `next` is awaited first, so the header lands on whatever comes back, including 404, 405 and
    // 400 answers.
    HttpResponse response = co_await next();
    response.set("x-guarded", "1");
    co_return response;
}

Handler echo(std::string name) {
    return [name](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
        // The body "name:id" shows which route matched and what `{id}` decoded to. Routes without
        // `{id}` give an empty id, as in "index:".
        co_return text_response(http::status::ok, name + ":" + ctx.id);
    };
}

class RouterTest : public ::testing::Test {
protected:
    RouterTest() : router(100, marking_guard) {
        router.add(http::verb::get, "/", echo("index"));
        router.add(http::verb::get, "/api/summary", echo("summary"));
        router.add(http::verb::post, "/api/search", echo("search"));
        router.add(http::verb::delete_, "/api/sources/{id}", echo("delete"));
        router.add(http::verb::get, "/api/sources/{id}/evidence", echo("evidence"));
    }
    // Serves a bodiless request and runs the router's coroutine to completion.
    HttpResponse serve(http::verb method, std::string target) {
        MemoryBody body;
        HttpHeader header = request(method, std::move(target));
        return run_to_end(router.serve(header, body));
    }
    Router router;
};

TEST_F(RouterTest, MatchesExactPathsAndAnswers404And405ThroughTheGuard) {
    struct Case {
        http::verb method;
        std::string target;
        http::status status;
        std::string body;
        // Empty `allow` means the response has no Allow header, because a missing field reads as
        // empty.
        std::string allow;
    };
    // Matching is exact and case-sensitive, and a trailing slash is a different path. HEAD is
    // served by a GET route. A 405 lists the registered methods, with HEAD implied by GET. `%20`
    // and `%2F` are decoded only after matching, so "a b/c" stays one segment. Malformed escapes
    // are kept literally. Decoded bytes must be valid UTF-8, so `%C3%A9` passes while `%FF` is a
    // 400. http and https absolute forms reduce to their path, while ftp and "*" are refused.
    const Case cases[] = {
        {http::verb::get, "/", http::status::ok, "index:", ""},
        {http::verb::get, "/api/summary?x=1", http::status::ok, "summary:", ""},
        {http::verb::head, "/api/summary", http::status::ok, "summary:", ""},
        {http::verb::get, "/api/summary/", http::status::not_found, "", ""},
        {http::verb::get, "/API/summary", http::status::not_found, "", ""},
        {http::verb::get, "/nothing", http::status::not_found, "", ""},
        {http::verb::post, "/api/summary", http::status::method_not_allowed, "", "GET,HEAD"},
        {http::verb::get, "/api/search", http::status::method_not_allowed, "", "POST"},
        {http::verb::head, "/api/search", http::status::method_not_allowed, "", "POST"},
        {http::verb::get, "/api/sources/abc", http::status::method_not_allowed, "", "DELETE"},
        {http::verb::delete_, "/api/sources/abc", http::status::ok, "delete:abc", ""},
        {http::verb::delete_, "/api/sources/", http::status::not_found, "", ""},
        {http::verb::get, "/api/sources/a%20b%2Fc/evidence", http::status::ok, "evidence:a b/c", ""},
        {http::verb::get, "/api/sources/%zz%4/evidence", http::status::ok, "evidence:%zz%4", ""},
        {http::verb::get, "/api/sources/%C3%A9/evidence", http::status::ok, "evidence:\xC3\xA9", ""},
        {http::verb::get, "/api/sources/%FF/evidence", http::status::bad_request,
         "Invalid URL: Invalid UTF-8 in `id`", ""},
        {http::verb::get, "http://127.0.0.1:4242/api/summary", http::status::ok, "summary:", ""},
        {http::verb::get, "https://x/api/sources/a%20b/evidence?q", http::status::ok, "evidence:a b", ""},
        {http::verb::get, "http://127.0.0.1:4242", http::status::ok, "index:", ""},
        {http::verb::get, "http://127.0.0.1:4242/API/summary", http::status::not_found, "", ""},
        {http::verb::get, "ftp://127.0.0.1/api/summary", http::status::bad_request, "", ""},
        {http::verb::options, "*", http::status::bad_request, "", ""},
    };
    for (const auto& c : cases) {
        HttpResponse response = serve(c.method, c.target);
        EXPECT_EQ(response.result(), c.status) << c.target;
        EXPECT_EQ(response.body(), c.body) << c.target;
        EXPECT_EQ(response["allow"], c.allow) << c.target;
        // Every answer, refusals included, carries the guard's mark, so 404, 405 and URL errors
        // are produced inside the guard chain.
        EXPECT_EQ(response["x-guarded"], "1") << c.target;
    }
}

TEST_F(RouterTest, TwoHostFieldsOrAnHttp11RequestWithoutHostIsRefusedBeforeTheGuard) {
    struct Case {
        unsigned version;
        std::vector<std::string> hosts;
        http::status status;
    };
    // Versions are encoded as 11 for HTTP/1.1 and 10 for HTTP/1.0. 1.1 needs exactly one Host,
    // while 1.0 may omit it. Two Host fields are refused on either version, even when identical.
    const Case cases[] = {
        {11, {"127.0.0.1:4242"}, http::status::ok},
        {11, {}, http::status::bad_request},
        {11, {"127.0.0.1:4242", "127.0.0.1:4242"}, http::status::bad_request},
        {11, {"127.0.0.1:4242", "evil.example"}, http::status::bad_request},
        {10, {}, http::status::ok},
        {10, {"127.0.0.1:4242", "127.0.0.1:4242"}, http::status::bad_request},
    };
    for (const auto& c : cases) {
        HttpHeader header = request(http::verb::get, "/api/summary");
        // The Host field set by `request` is erased so that each case sends exactly its own list.
        // `insert` adds a duplicate field where `set` would replace one.
        header.erase(http::field::host);
        header.version(c.version);
        for (const auto& host : c.hosts) header.insert(http::field::host, host);
        MemoryBody body;
        HttpResponse response = run_to_end(router.serve(header, body));
        const std::string label = std::to_string(c.version) + " hosts=" + std::to_string(c.hosts.size());
        EXPECT_EQ(response.result(), c.status) << label;
        // The refusal is the router's own: the guard never saw the request.
        EXPECT_EQ(response["x-guarded"], c.status == http::status::ok ? "1" : "") << label;
    }
}

// Only the first '?' splits, so later ones stay in the query. A trailing '?' gives an empty query,
// distinct from the absent query of a target with no '?'.
TEST(SplitTarget, PathAndQueryAtTheFirstQuestionMark) {
    auto a = split_target("/api/x?token=1?2");
    EXPECT_EQ(a.path, "/api/x");
    EXPECT_EQ(a.query, "token=1?2");
    auto b = split_target("/api/x?");
    EXPECT_EQ(b.query, "");
    EXPECT_FALSE(split_target("/api/x").query.has_value());
}

TEST(SplitRequestTarget, AbsoluteFormGivesItsPathAndQuery) {
    struct Case {
        std::string target;
        std::string path;
        std::optional<std::string> query;
    };
    // The scheme matches case-insensitively, and the path stays percent-encoded. A missing path
    // becomes "/". Userinfo, host and port are dropped, and a bare trailing '?' gives an empty
    // query.
    const Case cases[] = {
        {"/api/x?a=1", "/api/x", "a=1"},
        {"http://127.0.0.1:4242/api/x?token=1?2", "/api/x", "token=1?2"},
        {"HTTPS://h/a%2Fb", "/a%2Fb", std::nullopt},
        {"http://h", "/", std::nullopt},
        {"http://h?x", "/", "x"},
        {"http://user@h:1/p?", "/p", ""},
        // Not absolute-form of http or https: split as they are (and refused by routing).
        {"*", "*", std::nullopt},
        {"mailto:a@b", "mailto:a@b", std::nullopt},
        {"http:/no-authority", "http:/no-authority", std::nullopt},
        {"http://bad host/", "http://bad host/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        SplitTarget split = split_request_target(c.target);
        EXPECT_EQ(split.path, c.path);
        EXPECT_EQ(split.query, c.query);
    }
}

struct JsonBodyCase {
    std::string content_type;  // "" for none
    std::deque<std::string> chunks;
    // When set, MemoryBody returns this error once its chunks are used up.
    std::optional<std::string> failure;
    http::status status;       // ok when a value is expected
    std::string text;          // the rejection text, or the value's compact form
};

TEST(ReadJsonBody, ChecksContentTypeThenLengthThenSyntax) {
    // The type match ignores case and parameters and accepts a +json suffix, but not "jsonx". Two
    // 60-byte chunks exceed the 100-byte limit given to the context. A reader failure equal to
    // kLengthLimitExceeded also maps to 413, while any other failure is a 400 quoting it.
    const JsonBodyCase cases[] = {
        {"application/json", {R"({"query":)", R"("x"})"}, {}, http::status::ok, R"({"query":"x"})"},
        {"application/json; charset=utf-8", {"[1]"}, {}, http::status::ok, "[1]"},
        {"Application/JSON", {"1"}, {}, http::status::ok, "1"},
        {"application/vnd.api+json", {"null"}, {}, http::status::ok, "null"},
        {"text/plain", {"{}"}, {}, http::status::unsupported_media_type,
         "Expected request with `Content-Type: application/json`"},
        {"", {"{}"}, {}, http::status::unsupported_media_type,
         "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", {"{}"}, {}, http::status::unsupported_media_type,
         "Expected request with `Content-Type: application/json`"},
        {"application/json", {std::string(60, ' '), std::string(60, ' ')}, {}, http::status::payload_too_large,
         "Failed to buffer the request body: length limit exceeded"},
        {"application/json", {}, std::string(kLengthLimitExceeded), http::status::payload_too_large,
         "Failed to buffer the request body: length limit exceeded"},
        {"application/json", {}, "Connection reset by peer", http::status::bad_request,
         "Failed to buffer the request body: Connection reset by peer"},
    };
    for (const auto& c : cases) {
        HttpHeader header = request(http::verb::post, "/api/search");
        if (!c.content_type.empty()) header.set(http::field::content_type, c.content_type);
        MemoryBody body(c.chunks, c.failure);
        // The last field is the body length limit, 100 bytes in this test.
        RequestContext ctx{header, "/api/search", std::nullopt, "", body, 100};
        auto result = run_to_end(read_json_body(ctx));
        if (c.status == http::status::ok) {
            ASSERT_TRUE(std::holds_alternative<Json>(result)) << c.content_type;
            // The value is compared in compact form, so the body's own whitespace does not matter.
            EXPECT_EQ(compact(std::get<Json>(result)), c.text);
        } else {
            ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << c.content_type;
            const auto& response = std::get<HttpResponse>(result);
            EXPECT_EQ(response.result(), c.status) << c.content_type;
            EXPECT_EQ(response.body(), c.text);
            EXPECT_EQ(response["content-type"], "text/plain; charset=utf-8");
        }
        // A wrong content type is refused without reading anything.
        if (c.status == http::status::unsupported_media_type) {
            // The content type is checked before any read.
            EXPECT_EQ(body.reads, 0);
        }
    }
}

TEST(ReadJsonBody, HoldsAtMostTheJsonLimitEvenUnderTheUploadLimit) {
    // 4,296,015,872 is above 2^32 (4,294,967,296), so only the JSON limit can refuse these bodies,
    // and a declared length this large does not fit in 32 bits.
    constexpr std::uint64_t kUploadSizedLimit = 4'296'015'872;
    // Two quotes plus kJsonBodyLimit - 2 characters make a JSON string of exactly kJsonBodyLimit
    // bytes.
    const std::string exact = "\"" + std::string(kJsonBodyLimit - 2, 'x') + "\"";
    struct Case {
        std::optional<std::uint64_t> declared;  // Content-Length, when sent
        std::deque<std::string> chunks;
        http::status status;
        int most_reads;  // how far the reader may get before it answers
    };
    // The exact body takes two reads plus a third that sees the end, so 3. With no declared
    // length, the first read already holds the limit and the second read's one extra byte crosses
    // it, so 2.
    const Case cases[] = {
        // Exactly the limit is read, in whatever pieces it comes.
        {exact.size(), {exact.substr(0, 1000), exact.substr(1000)}, http::status::ok, 3},
        // A declared length past it is refused before the first read.
        {kJsonBodyLimit + 1, {exact, "x"}, http::status::payload_too_large, 0},
        {kUploadSizedLimit, {exact, "x"}, http::status::payload_too_large, 0},
        // Without a declared length the first piece past it ends the read.
        {std::nullopt, {exact, " ", std::string(1024, ' ')}, http::status::payload_too_large, 2},
    };
    for (const auto& c : cases) {
        HttpHeader header = request(http::verb::post, "/api/search");
        header.set(http::field::content_type, "application/json");
        if (c.declared) header.set(http::field::content_length, std::to_string(*c.declared));
        MemoryBody body(c.chunks);
        RequestContext ctx{header, "/api/search", std::nullopt, "", body,
                           kUploadSizedLimit};
        auto result = run_to_end(read_json_body(ctx));
        const std::string label = c.declared ? std::to_string(*c.declared) : "chunked";
        if (c.status == http::status::ok) {
            ASSERT_TRUE(std::holds_alternative<Json>(result)) << label;
            EXPECT_EQ(std::get<Json>(result).get<std::string>().size(), kJsonBodyLimit - 2);
        } else {
            ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << label;
            EXPECT_EQ(std::get<HttpResponse>(result).result(), c.status) << label;
            EXPECT_EQ(std::get<HttpResponse>(result).body(), "Failed to buffer the request body: length limit exceeded");
        }
        // An upper bound on reads: the reader may answer sooner, but never later.
        EXPECT_LE(body.reads, c.most_reads) << label;
    }
}

TEST(ReadJsonBody, MalformedJsonIsA400WithTheReadersMessage) {
    for (std::string text : {"{", "", "{} x", "[1,]"}) {
        HttpHeader header = request(http::verb::post, "/api/search");
        header.set(http::field::content_type, "application/json");
        // An empty text becomes no chunks, so the first read ends the body and an empty body must
        // fail to parse.
        MemoryBody body(text.empty() ? std::deque<std::string>{} : std::deque<std::string>{text});
        RequestContext ctx{header, "/api/search", std::nullopt, "", body, 100};
        auto result = run_to_end(read_json_body(ctx));
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << text;
        const auto& response = std::get<HttpResponse>(result);
        EXPECT_EQ(response.result(), http::status::bad_request);
        EXPECT_TRUE(response.body().starts_with("Failed to parse the request body as JSON: ")) << response.body();
        // Beyond the prefix, the body carries the parser's own detail.
        EXPECT_GT(response.body().size(), std::string("Failed to parse the request body as JSON: ").size());
    }
    EXPECT_EQ(json_data_rejection("query: invalid type: null, expected a string").body(),
              "Failed to deserialize the JSON body into the target type: query: invalid type: null, expected a string");
    // A well-formed body of the wrong shape is a 422, not the 400 of a syntax error.
    EXPECT_EQ(json_data_rejection("x").result(), http::status::unprocessable_entity);
}

TEST(OpenMultipart, TakesTheBoundaryOfAFormDataContentType) {
    struct Case {
        std::optional<std::string> content_type;
        std::optional<std::string> boundary;
    };
    // Type and parameter names match case-insensitively. A quoted boundary is unquoted, keeping
    // its space and semicolon, and other parameters may come first. A missing or empty boundary,
    // another multipart subtype, a non-multipart type, a non-ASCII boundary and an absent header
    // all get the same 400.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc123", "abc123"},
        {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", "a b;c"},
        {"multipart/form-data; charset=utf-8; boundary=----x", "----x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"multipart/form-data; boundary=\xC3\xA9", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        HttpHeader header = request(http::verb::post, "/api/upload");
        if (c.content_type) header.set(http::field::content_type, *c.content_type);
        MemoryBody body;
        RequestContext ctx{header, "/api/upload", std::nullopt, "", body, 100};
        // Called directly, without a coroutine: only the header is inspected, never the body.
        auto result = open_multipart(ctx);
        const std::string label = c.content_type.value_or("(none)");
        if (c.boundary) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << label;
            EXPECT_EQ(std::get<std::string>(result), *c.boundary);
        } else {
            ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << label;
            EXPECT_EQ(std::get<HttpResponse>(result).result(), http::status::bad_request);
            EXPECT_EQ(std::get<HttpResponse>(result).body(), "Invalid `boundary` for `multipart/form-data` request");
        }
    }
}

}  // namespace
}  // namespace tavrinel
