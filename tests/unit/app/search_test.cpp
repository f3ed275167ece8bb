/*
 * Checks how search arguments are read and how search_evidence answers. Arguments come as an
 * object, as a five-element array ordered query, source_id, kind, keyword_only, limit, or as raw
 * JSON body text, with a default limit of 12. SearchTest commits evidence straight into the store.
 * It then exercises the query length check, keyword search without a worker, and the in-memory
 * search copy: it is built on the first search, retried after a failed build, and waited on by
 * searches made during a build. It also covers hybrid search, which asks the worker to embed the
 * query.
 */
#include "app/search.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>

#include "service_fixture.hpp"
#include "store/copy/copy_hybrid_search.hpp"

namespace tavrinel::test {
namespace {

TEST(SearchArguments, ObjectAndArrayForms) {
    struct Case {
        const char* label;
        Json value;
        Search expected;
    };
    // Member names are matched exactly, so "Limit" is ignored along with "extra". Null filters
    // read as absent, and a limit of 0 is accepted at this stage.
    const std::vector<Case> cases = {
        {"query only", {{"query", "otters"}}, {"otters", {}, {}, false, 12}},
        {"unknown members ignored", {{"query", "q"}, {"extra", {1, 2}}, {"Limit", "x"}}, {"q", {}, {}, false, 12}},
        {"every field",
         {{"query", "q"}, {"source_id", "s"}, {"kind", "frame"}, {"keyword_only", true}, {"limit", 99}},
         {"q", "s", "frame", true, 99}},
        {"null filters", {{"query", "q"}, {"source_id", nullptr}, {"kind", nullptr}, {"limit", 0}}, {"q", {}, {}, false, 0}},
        {"array of the query", Json::array({"q"}), {"q", {}, {}, false, 12}},
        {"array to keyword_only", Json::array({"q", nullptr, nullptr, true}), {"q", {}, {}, true, 12}},
        {"full array", Json::array({"q", "s", "text", false, 3}), {"q", "s", "text", false, 3}},
    };
    for (const auto& c : cases) {
        auto search = Search::from_value(c.value);
        ASSERT_TRUE(search.ok()) << c.label << ": " << search.error().message();
        EXPECT_EQ(search->query, c.expected.query) << c.label;
        EXPECT_EQ(search->source_id, c.expected.source_id) << c.label;
        EXPECT_EQ(search->kind, c.expected.kind) << c.label;
        EXPECT_EQ(search->keyword_only, c.expected.keyword_only) << c.label;
        EXPECT_EQ(search->limit, c.expected.limit) << c.label;
    }
}

// The errors show that query is required, that keyword_only accepts no null, and that limit must
// be a non-negative whole number. The array form must have exactly five elements, and a bare
// string or null is refused as a whole.
TEST(SearchArguments, RefusalsCarryTheReaderMessage) {
    struct Case {
        Json value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"limit", 3}}, "missing field `query`"},
        {Json::object(), "missing field `query`"},
        {{{"query", 5}}, "invalid type: integer `5`, expected a string"},
        {{{"query", nullptr}}, "invalid type: null, expected a string"},
        {{{"query", "q"}, {"source_id", 1}}, "invalid type: integer `1`, expected a string"},
        {{{"query", "q"}, {"keyword_only", nullptr}}, "invalid type: null, expected a boolean"},
        {{{"query", "q"}, {"keyword_only", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
        {{{"query", "q"}, {"limit", -1}}, "invalid value: integer `-1`, expected u64"},
        {{{"query", "q"}, {"limit", 2.5}}, "invalid type: floating point `2.5`, expected u64"},
        {Json::array(), "invalid length 0, expected struct Search with 5 elements"},
        {Json::array({"q", nullptr, nullptr, false, 1, 2}), "invalid length 6, expected fewer elements in array"},
        {"just text", "invalid type: string \"just text\", expected struct Search"},
        {nullptr, "invalid type: null, expected struct Search"},
    };
    for (const auto& c : cases) {
        auto search = Search::from_value(c.value);
        ASSERT_FALSE(search.ok()) << c.value.dump();
        EXPECT_EQ(search.error().message(), c.message) << c.value.dump();
    }
}

// from_json_body yields either a Search or a JsonTextFailure. syntax is set for text that is not
// one JSON value, which includes empty text and trailing characters. For the other failures,
// with_path prefixes the member's name, as in "kind: …", while errors at the top level have no
// prefix. Duplicate keys, which a parsed Json value cannot hold, are caught here.
TEST(SearchArguments, BodyTextReportsSyntaxPathsAndDuplicates) {
    auto ok = Search::from_json_body(R"( {"query": "q", "limit": 2} )");
    ASSERT_TRUE(std::holds_alternative<Search>(ok));
    EXPECT_EQ(std::get<Search>(ok).limit, 2u);

    struct Case {
        std::string text;
        bool syntax;
        std::string with_path;
    };
    const std::vector<Case> cases = {
        {"{", true, ""},
        {"", true, ""},
        {R"({"query": "q"} x)", true, ""},
        {"{}", false, "missing field `query`"},
        {R"({"query": "q", "query": "r"})", false, "duplicate field `query`"},
        {R"({"query": "q", "kind": 7})", false, "kind: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        auto read = Search::from_json_body(c.text);
        ASSERT_TRUE(std::holds_alternative<JsonTextFailure>(read)) << c.text;
        const auto& failure = std::get<JsonTextFailure>(read);
        EXPECT_EQ(failure.syntax, c.syntax) << c.text;
        if (!c.syntax) {
            EXPECT_EQ(failure.with_path(), c.with_path) << c.text;
        }
    }
}

class SearchTest : public ServiceTest {
protected:
    // Two ready sources with a few items, committed straight into the store.
    void add_evidence() {
        // unit and other are orthogonal unit vectors; only "river otters hold hands" carries unit,
        // so a query embedded as unit ranks it first by cosine.
        std::vector<float> unit(768, 0.0f);
        unit[0] = 1.0f;
        std::vector<float> other(768, 0.0f);
        other[1] = 1.0f;
        // Each source is enqueued with its job and then committed. s1 holds two text items on
        // pages 1 and 2, and s2 holds one transcript spanning 3.0 to 4.5 with no page. The word
        // "otters" occurs in two of the three items.
        ASSERT_TRUE(state_->store->enqueue_source("s1", "otters.txt", "h1", "/p1", "document", "j1").ok());
        ASSERT_TRUE(state_->store->commit_ingestion("s1", "j1",
                                                    {{"text", "river otters hold hands", 1, {}, {}, {}, unit},
                                                     {"text", "beavers build dams", 2, {}, {}, {}, other}},
                                                    Json::object()).ok());
        ASSERT_TRUE(state_->store->enqueue_source("s2", "talk.mp3", "h2", "/p2", "audio", "j2").ok());
        ASSERT_TRUE(state_->store->commit_ingestion("s2", "j2", {{"transcript", "sea otters float", {}, 3.0, 4.5, {}, other}},
                                                    Json::object()).ok());
    }
    // Reads the arguments, expecting them to parse, and runs search_evidence on them through the
    // fixture's run.
    Result<Json> search(Json arguments) {
        auto parsed = Search::from_value(arguments);
        EXPECT_TRUE(parsed.ok());
        return run(search_evidence(state_, *parsed));
    }
};

// Whitespace, including the ideographic space U+3000, is trimmed before the length is counted in
// characters. wide has 2,000 two-byte characters, 4,000 bytes, and is accepted, while one more
// character is refused. 2,000 letters padded with spaces pass once trimmed.
TEST_F(SearchTest, QueryLengthIsCountedInCharactersAfterTrimming) {
    make_state({.python = "/nonexistent/python3"});
    const std::string refused = "Search needs 1\u20132,000 characters";
    std::string wide;
    for (int i = 0; i < 2000; ++i) wide += "\xc3\xa9";  // 2,000 characters, 4,000 bytes
    struct Case {
        std::string query;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"", false},
        {" \t\n\u3000 ", false},
        {std::string(2001, 'a'), false},
        {"  " + std::string(2000, 'a') + "  ", true},
        {wide, true},
        {wide + "x", false},
    };
    for (const auto& c : cases) {
        auto result = search({{"query", c.query}, {"keyword_only", true}});
        EXPECT_EQ(result.ok(), c.accepted) << c.query.size();
        // Checked only when the call failed, so error() is never read from a successful result.
        if (!c.accepted && !result.ok()) {
            EXPECT_EQ(result.error().message(), refused);
        }
    }
    // The check comes before the worker is asked: no start failure here.
    auto result = search({{"query", "   "}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), refused);
}

// A nonexistent interpreter means any use of the worker would fail. Keyword search still answers
// because it never asks the worker, while the hybrid search at the end fails with the start
// message.
TEST_F(SearchTest, KeywordSearchNeedsNoWorker) {
    make_state({.python = "/nonexistent/python3"});
    add_evidence();
    auto result = search({{"query", "  otters  "}, {"keyword_only", true}});
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ((*result)["query"], "otters");
    EXPECT_EQ((*result)["mode"], "keyword");
    EXPECT_EQ((*result)["note"], kSearchNote);
    EXPECT_TRUE((*result)["elapsed_ms"].is_number_unsigned());
    std::vector<std::string> keys;
    for (auto& [k, v] : result->items()) keys.push_back(k);
    // The answer must have exactly these five keys, no more.
    EXPECT_EQ(keys, (std::vector<std::string>{"elapsed_ms", "matches", "mode", "note", "query"}));
    const Json& matches = (*result)["matches"];
    ASSERT_EQ(matches.size(), 2u);
    for (const Json& m : matches) {
        // Keyword results carry a null cosine, and items without an artifact omit the key
        // entirely.
        EXPECT_EQ(m["cosine"], nullptr);
        EXPECT_FALSE(m.contains("artifact"));
        EXPECT_GT(m["score"].get<double>(), 0.0);
    }
    // Filters and the limit reach the store.
    auto filtered = search({{"query", "otters"}, {"keyword_only", true}, {"source_id", "s2"}});
    ASSERT_TRUE(filtered.ok());
    ASSERT_EQ((*filtered)["matches"].size(), 1u);
    EXPECT_EQ((*filtered)["matches"][0]["source_id"], "s2");
    // A limit of 0 still yields one match, not an empty list.
    auto limited = search({{"query", "otters"}, {"keyword_only", true}, {"limit", 0}});
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ((*limited)["matches"].size(), 1u);
    auto nothing = search({{"query", "zebras"}, {"keyword_only", true}});
    ASSERT_TRUE(nothing.ok());
    EXPECT_EQ((*nothing)["matches"], Json::array());

    auto hybrid = search({{"query", "otters"}});
    ASSERT_FALSE(hybrid.ok());
    EXPECT_EQ(hybrid.error().message(), kWorkerStartFailed);
}

// The first search starts building the store's in-memory copy (how an engine
// in --stdio mode gets one) and waits for it; it and later searches answer
// from it, with the same matches.
TEST_F(SearchTest, TheFirstSearchStartsTheSearchCopy) {
    make_state({.python = "/nonexistent/python3"});
    add_evidence();
    auto first = search({{"query", "otters"}, {"keyword_only", true}});
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(state_->store->search_copy_stats().installed);
    EXPECT_FALSE(state_->store->claim_search_copy_build());
    auto later = search({{"query", "otters"}, {"keyword_only", true}});
    ASSERT_TRUE(later.ok()) << later.error().message();
    EXPECT_EQ((*later)["matches"], (*first)["matches"]);
    EXPECT_EQ(state_->store->search_copy_stats().answered, 2u);
}

// A build that cannot start its scoring threads leaves the searches answered
// from the database, is logged once with its cause however often it fails,
// and is tried again after a wait until it succeeds.
TEST_F(SearchTest, AFailedCopyBuildIsLoggedOnceAndTriedAgain) {
    LogCapture log;
    make_state({.python = "/nonexistent/python3"});
    add_evidence();
    std::atomic<int> attempts{0};
    state_->store->set_copy_hybrid_search_factory([&] {
        if (++attempts <= 2) throw std::system_error(EAGAIN, std::generic_category(), "thread");
        return std::make_unique<CopyHybridSearch>(1);
    });
    auto first = search({{"query", "otters"}, {"keyword_only", true}});
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ((*first)["matches"].size(), 2u);

    // The builder records the success just after the store installs the copy.
    ASSERT_TRUE(eventually(
        [&] { return state_->store->search_copy_stats().installed && state_->search_copy_builder->failures() == 0; }));
    EXPECT_EQ(attempts, 3);
    const std::string cause = "The search copy's scoring threads could not start: " + os_error_text(EAGAIN);
    auto warnings = log.matching({"WARN", "tavrinel::app", "Search copy could not be built", cause});
    EXPECT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.lines());
    auto later = search({{"query", "otters"}, {"keyword_only", true}});
    ASSERT_TRUE(later.ok());
    EXPECT_EQ((*later)["matches"], (*first)["matches"]);
    EXPECT_EQ(state_->store->search_copy_stats().answered, 1u);
}

// While the copy is being built, searches wait for it: they hold neither the
// io thread (another task runs meanwhile) nor the store's lock (the source
// list answers), and once it is in place the copy answers every one of them.
TEST_F(SearchTest, SearchesDuringABuildWaitForTheCopy) {
    make_state({.python = "/nonexistent/python3"});
    add_evidence();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The build must end on every way out, or the pool's join waits forever.
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            if (!done) promise.set_value();
            done = true;
        }
        ~Release() { now(); }
    } releaser{release};
    std::atomic<bool> reading{false};
    state_->store->set_copy_hybrid_search_factory([&] {
        reading = true;
        released.wait();
        return std::make_unique<CopyHybridSearch>(1);
    });
    // Starts the build without a search; the reading flag shows the factory has been entered and
    // is now blocked.
    start_search_copy(state_);
    ASSERT_TRUE(eventually([&] { return reading.load(); }));

    std::vector<std::future<Result<Json>>> pending;
    for (const char* words : {"otters", "beavers", "sea otters"}) {
        auto parsed = Search::from_value({{"query", words}, {"keyword_only", true}});
        ASSERT_TRUE(parsed.ok());
        // The searches are spawned on the io context rather than run, so they can stay pending
        // while the checks below proceed.
        pending.push_back(asio::co_spawn(io_, search_evidence(state_, *parsed), asio::use_future));
    }
    auto other_task = []() -> asio::awaitable<int> { co_return 7; };
    // Another task completing and the source list answering show that the waiting searches hold
    // neither the io thread nor the store's lock. A zero wait then confirms that none has
    // finished.
    EXPECT_EQ(run(other_task()), 7);
    EXPECT_TRUE(state_->store->source_list().ok());
    for (auto& p : pending) EXPECT_EQ(p.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    releaser.now();
    for (auto& p : pending) {
        Result<Json> answer = p.get();
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        EXPECT_FALSE((*answer)["matches"].empty());
    }
    EXPECT_EQ(state_->store->search_copy_stats().answered, pending.size());
}

// Here the worker runs and embeds "otters" as the unit vector. All three items have vectors and so
// appear, each with a numeric cosine, and the top item's cosine is exactly 1.
TEST_F(SearchTest, HybridSearchEmbedsTheQuery) {
    make_state();
    add_evidence();
    auto result = search({{"query", "otters"}});
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ((*result)["mode"], "hybrid");
    const Json& matches = (*result)["matches"];
    ASSERT_EQ(matches.size(), 3u);
    // The worker's unit vector matches the first item best, which also matches
    // the word: it scores in both rankings.
    EXPECT_EQ(matches[0]["text"], "river otters hold hands");
    EXPECT_DOUBLE_EQ(matches[0]["cosine"].get<double>(), 1.0);
    EXPECT_GT(matches[0]["score"].get<double>(), 1.0 / 61.0);
    for (const Json& m : matches) EXPECT_TRUE(m["cosine"].is_number());
}

// The fixture worker answers these query texts with no vector, a vector containing text, and a
// vector too short. The reader's messages come first and the shape check's message last.
TEST_F(SearchTest, TheWorkersVectorIsRead) {
    make_state();
    struct Case {
        std::string query;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no vector", "invalid type: null, expected a sequence"},
        {"text vector", "invalid type: string \"x\", expected f32"},
        {"short vector", "Invalid query vector"},
    };
    for (const auto& c : cases) {
        auto result = search({{"query", c.query}});
        ASSERT_FALSE(result.ok()) << c.query;
        EXPECT_EQ(result.error().message(), c.message);
    }
    // A badly shaped vector is no failed exchange: the process stays.
    auto pid = state_->query_worker->process_id();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(search({{"query", "otters"}}).ok());
    EXPECT_EQ(state_->query_worker->process_id(), pid);
}

}  // namespace
}  // namespace tavrinel::test
