/*
 * Checks the store's hybrid search, which fuses a keyword ranking and a vector ranking by
 * reciprocal rank, together with the helpers it is built from: FTS query quoting, the total order
 * on doubles, top-entry selection for vector ranks, and the vector scoring kernels. The
 * store-level tests run twice through the parameterised fixture, once against SQLite and once with
 * the in-memory copy built first, and expect the same results both times. The standalone tests
 * compare each optimised helper bit for bit against a plain reference, such as a stable sort or
 * the scalar kernel.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "store/copy/top_entries.hpp"
#include "store/search_ranking.hpp"
#include "store/vector_scoring.hpp"
#include "store_fixture.hpp"

namespace tavrinel {
namespace {

// Every behaviour holds for both ways the store answers: straight from SQLite,
// and from the in-memory copy (built on the empty store here, so everything
// the tests add reaches it through the store's own changes or, for rows a
// second connection writes, by catching up).
class Search : public StoreTest, public ::testing::WithParamInterface<bool> {
protected:
    // Builds the copy before any test data exists, so the copy path passes only if it tracks every
    // later write; a failed build stops the test instead of quietly testing the SQL path twice.
    void SetUp() override {
        StoreTest::SetUp();
        if (GetParam()) {
            auto built = store->build_search_copy();
            ASSERT_TRUE(built.ok()) << built.error().message();
        }
    }
    void TearDown() override {
        // The copy answered unless the test's state sent it to the SQL path.
        if (GetParam()) {
            EXPECT_TRUE(store->search_copy_stats().installed);
        }
    }
};
// Names the two instances Sql and Copy, so a failure shows which answering path broke.
INSTANTIATE_TEST_SUITE_P(Paths, Search, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Copy" : "Sql"; });

// Keys hits by text so a test can look up an item's score wherever it ranked; with duplicate texts
// the first hit is kept, because emplace does not overwrite.
std::map<std::string, SearchHit> by_text(const std::vector<SearchHit>& hits) {
    std::map<std::string, SearchHit> out;
    for (const auto& h : hits) out.emplace(h.text, h);
    return out;
}

// Runs a keyword-only search by passing no query vector, so every score comes from the keyword
// rank alone.
Result<std::vector<SearchHit>> keyword_search(Store& store, std::string_view query, std::size_t limit = 20,
                                              std::optional<std::string> source = std::nullopt,
                                              std::optional<std::string> kind = std::nullopt) {
    return store.hybrid_search(query, std::nullopt, source, kind, limit);
}

// One item first in both rankings, a ladder of items down the vector ranking,
// and keyword matches at known places.
TEST_P(Search, FusesRanksByReciprocalRank) {
    // The assertions below fit a fused score of 1/(60 + rank) per list: first in both lists gives
    // 1/61 + 1/61 = 2/61, keyword rank 3 alone gives 1/63, and vector rank 2 alone gives 1/62.
    std::vector<Extracted> items;
    items.push_back(text_item("zebra zebra zebra", axis_query()));  // first in both
    for (int i = 0; i < 60; ++i) {
        // ladder i has vector rank i + 1; ladder 49 is 51st and third by keywords
        std::string text = i == 49 ? "zebra word word word" : "filler number " + std::to_string(i);
        // Similarity falls by 0.001 per step, so every ladder item sits below the first item and
        // ladder 49 lands at vector rank 51, past the ranked entries.
        items.push_back(text_item(text, unit_vector(0.9 - 0.001 * i)));
    }
    items.push_back(text_item("zebra zebra word", unit_vector(-0.5)));  // second by keywords only
    ready_source(std::move(items));

    auto hits = store->hybrid_search("zebra", axis_query(), std::nullopt, std::nullopt, 20);
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    ASSERT_EQ(hits->size(), 20u);
    auto found = by_text(*hits);

    const SearchHit& best = hits->at(0);
    EXPECT_EQ(best.text, "zebra zebra zebra");
    // Both forms are checked, so the exact double is pinned down and not only the formula.
    EXPECT_EQ(best.score, 2.0 / 61.0);
    EXPECT_EQ(best.score, 0.03278688524590164);
    EXPECT_EQ(best.cosine, 1.0);

    ASSERT_TRUE(found.count("zebra word word word"));
    EXPECT_EQ(found["zebra word word word"].score, 1.0 / 63.0);  // 51st by vector: no vector term
    EXPECT_FALSE(found["zebra word word word"].cosine.has_value());

    // Keyword rank 2 and vector rank 2 each give 1/62, so these two tie and their order falls to
    // id.
    EXPECT_EQ(found["zebra zebra word"].score, 1.0 / 62.0);
    EXPECT_FALSE(found["zebra zebra word"].cosine.has_value());
    EXPECT_EQ(found["filler number 0"].score, 1.0 / 62.0);
    // The cosine is the float similarity widened to double, so it equals 0.9f and not 0.9.
    EXPECT_EQ(found["filler number 0"].cosine, static_cast<double>(0.9f));

    // Equal scores come by id, ascending; scores never rise down the list.
    for (std::size_t i = 1; i < hits->size(); ++i) {
        // Checks the ordering rule over the whole list, including the 1/62 tie above.
        const SearchHit& a = hits->at(i - 1);
        const SearchHit& b = hits->at(i);
        EXPECT_GE(a.score, b.score);
        if (a.score == b.score) {
            EXPECT_LT(a.id, b.id);
        }
    }
    // Negative similarity still counts within the first 50 (limit keeps 20 of them).
    auto tail = store->hybrid_search("", unit_vector(-1.0, 1), std::nullopt, std::nullopt, 1);
    // An empty keyword query lets only the vector list contribute, and limit 1 returns just its
    // top entry.
    ASSERT_EQ(tail->size(), 1u);
    EXPECT_EQ(tail->at(0).text, "zebra zebra word");
}

TEST_P(Search, SkippedKeywordMatchesTakeNoRank) {
    // Fails the only job of a source whose item would be the top keyword match, so its evidence
    // stays but its source is not ready.
    Ids hidden = ready_source({text_item("quokka quokka quokka")});
    ASSERT_TRUE(store->fail_job(hidden.source, hidden.job, "gone").ok());  // evidence stays, not ready
    Extracted frame = text_item("quokka quokka in a frame");
    frame.kind = "frame";
    Ids shown = ready_source({text_item("a quokka among many other words here"), frame});

    struct Case {
        const char* name;
        std::optional<std::string> source, kind;
        std::vector<std::string> texts;
    };
    // The frame's text repeats the word in fewer words, so it outranks the long text. Filtering to
    // kind text or to the hidden source removes rows outright, and an empty kind matches no row
    // instead of meaning no filter.
    const Case cases[] = {
        {"status", std::nullopt, std::nullopt, {"quokka quokka in a frame", "a quokka among many other words here"}},
        {"kind filter", std::nullopt, "text", {"a quokka among many other words here"}},
        {"source filter", shown.source, std::nullopt, {"quokka quokka in a frame", "a quokka among many other words here"}},
        {"hidden source", hidden.source, std::nullopt, {}},
        {"empty kind filters by equality", std::nullopt, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto hits = keyword_search(*store, "quokka", 20, c.source, c.kind);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        ASSERT_EQ(hits->size(), c.texts.size());
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            EXPECT_EQ(hits->at(i).text, c.texts[i]);
            // Keyword-only rank i + 1 gives 1/(61 + i). The hidden source's match is skipped
            // before ranks are given, so the first shown hit still gets 1/61.
            EXPECT_EQ(hits->at(i).score, 1.0 / (61.0 + static_cast<double>(i)));
            EXPECT_FALSE(hits->at(i).cosine.has_value());
        }
    }
}

TEST_P(Search, QueryWordsBecomeFtsStrings) {
    ready_source({text_item("they say hi to everyone"), text_item("target"), text_item("beta particle")});
    std::string words23, words24;
    for (int i = 0; i < 23; ++i) words23 += "nomatch" + std::to_string(i) + " ";
    words24 = words23 + "nomatch23 ";
    struct Case {
        const char* name;
        std::string query;
        std::vector<std::string> texts;
    };
    // A match on any one query word is enough, as the Unicode-space case shows by finding both
    // items. Each word is quoted, so OR, NEAR(beta) and * are searched as plain text and only
    // target matches.
    const Case cases[] = {
        {"24th word counts", words23 + "target", {"target"}},
        {"25th word does not", words24 + "target", {}},
        {"quote inside a word", "say\"hi", {"they say hi to everyone"}},
        {"a lone quote", "\"", {}},
        {"FTS syntax is plain text", "target OR NEAR(beta) *", {"target"}},
        {"U+0000 separates words", std::string("alpha\0beta", 10), {"beta particle"}},
        {"Unicode white space separates", "target\u3000beta", {"beta particle", "target"}},
        {"no word at all", " \t\u00a0", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto hits = keyword_search(*store, c.query);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        std::vector<std::string> texts;
        for (const auto& h : *hits) texts.push_back(h.text);
        // Sorting makes the comparison ignore rank order, which these cases do not test.
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, c.texts);
    }
}

TEST(FtsTokens, QuotingAndTheWordLimit) {
    // A double quote inside a token is doubled and the whole token wrapped in quotes; an empty
    // token still yields a quoted empty string.
    EXPECT_EQ(quote_fts_token("say\"hi"), "\"say\"\"hi\"");
    EXPECT_EQ(quote_fts_token(""), "\"\"");
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += " w" + std::to_string(i);
    // Trailing spaces add no token, and only the first 24 of the 30 words are kept, in input
    // order.
    auto tokens = fts_query_tokens(thirty + "  ");
    ASSERT_EQ(tokens.size(), 24u);
    EXPECT_EQ(tokens.front(), "\"w0\"");
    EXPECT_EQ(tokens.back(), "\"w23\"");
    // Consecutive NUL bytes act as one separator and leave no empty token.
    EXPECT_EQ(fts_query_tokens(std::string("a\0\0b", 4)), (std::vector<std::string>{"\"a\"", "\"b\""}));
}

TEST_P(Search, LimitIsClampedToOneThroughTwenty) {
    std::vector<Extracted> items;
    for (int i = 0; i < 30; ++i) items.push_back(text_item("wombat " + std::to_string(i)));
    items.push_back(text_item("koala"));
    ready_source(std::move(items));
    struct Case {
        std::size_t limit;
        std::size_t expected;
    };
    // A limit of 0 is raised to 1 and 100 is lowered to 20; 30 items match wombat, so the clamp
    // sets each count and the number of matches does not.
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{5, 5}, Case{20, 20}, Case{100, 20}}) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(keyword_search(*store, "wombat", c.limit)->size(), c.expected);
    }
    // A limit above 20 never adds results beyond the ones that match.
    EXPECT_EQ(keyword_search(*store, "koala", 100)->size(), 1u);
}

TEST_P(Search, BlobsOfAnotherLengthAreFoundByKeywordsOnly) {
    Ids ids = ready_source({text_item("ordinary emu", unit_vector(0.2))});
    // A four-byte blob and an empty blob, neither the length of a stored embedding, are written
    // straight into the tables, so the store's own checks never see them.
    for (const char* blob : {"x'0000803f'", "x''"}) {
        std::string id = new_id();
        // Column 9 of evidence is the vector, per the error message below; the keyword row is
        // copied from the evidence row, so both share its id and text.
        raw_exec("INSERT INTO evidence VALUES('" + id + "','" + ids.source + "','text','short emu " + id +
                 "',NULL,NULL,NULL,NULL," + blob + ",'r');"
                 "INSERT INTO evidence_fts(id,text) SELECT id,text FROM evidence WHERE id='" + id + "'");
    }
    // A vector-only search skips the blobs of the wrong length instead of failing.
    auto by_vector = store->hybrid_search("", axis_query(), std::nullopt, std::nullopt, 20);
    ASSERT_TRUE(by_vector.ok()) << by_vector.error().message();
    ASSERT_EQ(by_vector->size(), 1u);
    EXPECT_EQ(by_vector->at(0).text, "ordinary emu");

    // The two short rows come from keywords and the ordinary item from the vector list, so only
    // the ordinary item carries a cosine.
    auto both = store->hybrid_search("short", axis_query(), std::nullopt, std::nullopt, 20);
    ASSERT_EQ(both->size(), 3u);
    for (const auto& h : *both) EXPECT_EQ(h.cosine.has_value(), h.text == "ordinary emu") << h.text;

    // A vector column that does not hold a blob fails the whole search.
    raw_exec("INSERT INTO evidence VALUES('" + new_id() + "','" + ids.source +
             "','text','texty emu',NULL,NULL,NULL,NULL,'text','r')");
    // No query vector is given, yet the text-typed vector column still fails the search, so the
    // column type is checked when rows are read whatever the query.
    auto failed = store->hybrid_search("short", std::nullopt, std::nullopt, std::nullopt, 20);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Invalid column type Text at index 9 (vector), expected Blob");
}

TEST_P(Search, InvalidQueryVectorsAndEmptyCollections) {
    // On a store with no evidence a valid search returns an empty list, not an error.
    EXPECT_TRUE(store->hybrid_search("anything", axis_query(), std::nullopt, std::nullopt, 5)->empty());
    std::vector<float> nan = axis_query(), inf = axis_query();
    nan[10] = std::numeric_limits<float>::quiet_NaN();
    inf[0] = -std::numeric_limits<float>::infinity();
    // Lengths on either side of 768, an empty vector, a NaN and an infinity are each rejected with
    // the same message.
    for (const auto& v : {std::vector<float>(767, 0.0f), std::vector<float>(769, 0.0f), std::vector<float>(), nan, inf}) {
        auto hits = store->hybrid_search("anything", v, std::nullopt, std::nullopt, 5);
        ASSERT_FALSE(hits.ok());
        EXPECT_EQ(hits.error().message(), "Invalid query vector");
    }
    // Not normalised is no search failure: only the shape and values are checked.
    EXPECT_TRUE(store->hybrid_search("", std::vector<float>(768, 3.0f), std::nullopt, std::nullopt, 5).ok());
}

TEST(TotalOrder, FollowsIeeeTotalOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Negative NaN sorts below negative infinity, -0.0 below 0.0, and positive NaN above infinity;
    // each neighbouring pair must be strictly increasing by key.
    const std::vector<double> ascending = {-nan, -inf, -1.0, -std::numeric_limits<double>::denorm_min(), -0.0, 0.0,
                                           std::numeric_limits<double>::denorm_min(), 1.0, inf, nan};
    for (std::size_t i = 1; i < ascending.size(); ++i)
        EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i])) << i;
}

TEST(TopVectorEntries, IsTheHeadOfTheStableSort) {
    std::mt19937 rng(7);
    const double specials[] = {0.0, -0.0, 0.5, 0.5, -0.25, std::numeric_limits<double>::quiet_NaN(), 1.0};
    for (std::size_t n : {0u, 1u, 49u, 50u, 51u, 500u}) {
        std::vector<VectorEntry> entries;
        // Ids step by 3 and similarities repeat, so ties are common and their order tests
        // stability; the NaN and both zeros exercise the total order.
        for (std::size_t i = 0; i < n; ++i) entries.push_back({i * 3, specials[rng() % 7]});
        auto expected = entries;
        std::stable_sort(expected.begin(), expected.end(), [](const VectorEntry& a, const VectorEntry& b) {
            return total_order_key(a.similarity) > total_order_key(b.similarity);
        });
        // Keeps at most LIST_DEPTH entries, so sizes below the depth return everything, sorted.
        expected.resize(std::min<std::size_t>(n, LIST_DEPTH));
        auto top = top_vector_entries(entries, LIST_DEPTH);
        ASSERT_EQ(top.size(), expected.size());
        for (std::size_t i = 0; i < top.size(); ++i) {
            EXPECT_EQ(top[i].candidate, expected[i].candidate) << n << " " << i;
            // Comparing bits tells -0.0 from 0.0 and lets NaN equal itself, which == would not.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(top[i].similarity), std::bit_cast<std::uint64_t>(expected[i].similarity));
        }
    }
}

// Streams of entries split over several keepers (as the scoring threads split
// the candidates) merge into the same head.
TEST(TopVectorEntries, KeepersMergeIntoTheHeadOfTheStableSort) {
    std::mt19937 rng(3);
    const double specials[] = {0.25, 0.25, 0.5, -0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 0.75};
    for (std::size_t n : {0u, 10u, 50u, 51u, 400u}) {
        for (std::size_t parts : {1u, 3u, 8u}) {
            std::vector<VectorEntry> entries;
            for (std::size_t i = 0; i < n; ++i) entries.push_back({i, specials[rng() % 7]});
            std::vector<TopEntries> keepers(parts);
            // Each entry goes to a random keeper, and each keeper receives candidates in ascending
            // order.
            for (const VectorEntry& e : entries) keepers[rng() % parts].offer(e.similarity, e.candidate);
            std::vector<RankedEntry> merged;
            // Merged entries carry the candidate as position; the result must match the
            // single-list selection entry for entry.
            merge_top_entries(keepers, LIST_DEPTH, merged);
            auto expected = top_vector_entries(entries, LIST_DEPTH);
            ASSERT_EQ(merged.size(), expected.size());
            for (std::size_t i = 0; i < merged.size(); ++i) {
                EXPECT_EQ(merged[i].position, expected[i].candidate) << n << " " << parts << " " << i;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(merged[i].similarity),
                          std::bit_cast<std::uint64_t>(expected[i].similarity));
            }
        }
    }
}

TEST(VectorScoring, EveryKernelMatchesTheScalarReferenceBitForBit) {
    std::mt19937 rng(42);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> tiny(-1e-38f, 1e-38f);
    const float specials[] = {0.0f, -0.0f, 1e-45f, -1e-45f, 3e38f, -3e38f, 1e-20f};
    const std::size_t n = 53;  // not a multiple of 16, 8 or 4: every remainder path runs
    std::vector<float> query(EMBEDDING_DIM), vectors(n * EMBEDDING_DIM);
    // Dividing by 27.7 gives roughly unit vectors: 768 values of variance 1/27.7², which is about
    // 1/767.3, sum to about 1.
    for (auto& q : query) q = normal(rng) / 27.7f;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        // i / EMBEDDING_DIM is the candidate index, so candidates cycle through the four kinds of
        // vector, one kind per whole candidate.
        switch (i / EMBEDDING_DIM % 4) {
            case 0: vectors[i] = normal(rng) / 27.7f; break;              // unit-ish embeddings
            case 1: vectors[i] = tiny(rng); break;                         // subnormal products
            case 2: vectors[i] = specials[rng() % 7]; break;               // zeros, huge values, overflow
            default: vectors[i] = normal(rng) * (rng() % 2 ? 1e3f : 1e-3f); break;
        }
    }
    std::vector<float> reference(n);
    // The scalar kernel is the reference, and dot_product over one candidate's slice must give the
    // same bits.
    score_vectors_scalar(query.data(), vectors.data(), n, reference.data());
    for (std::size_t c = 0; c < n; ++c)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(reference[c]),
                  std::bit_cast<std::uint32_t>(dot_product(query, std::span(vectors).subspan(c * EMBEDDING_DIM, EMBEDDING_DIM))));

    // The first listed kernel is the one dispatch picks, and scalar comes last.
    auto kernels = available_vector_kernels();
    EXPECT_EQ(kernels.front(), vector_scoring_kernel());
    EXPECT_EQ(kernels.back(), "scalar");
    for (std::string_view kernel : kernels) {
        for (std::size_t count : {n, std::size_t{16}, std::size_t{7}, std::size_t{0}}) {
            // One extra slot holds a sentinel, so a kernel that writes past count is caught; count
            // 0 checks that nothing is written.
            std::vector<float> out(count + 1, 12345.0f);
            ASSERT_TRUE(score_vectors_using(kernel, query.data(), vectors.data(), count, out.data()));
            for (std::size_t c = 0; c < count; ++c)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(out[c]), std::bit_cast<std::uint32_t>(reference[c]))
                    << kernel << " candidate " << c;
            EXPECT_EQ(out[count], 12345.0f) << kernel << " wrote past the end";
        }
    }
    std::vector<float> dispatched(n);
    // The dispatched entry point must agree with the reference byte for byte too.
    score_vectors(query.data(), vectors.data(), n, dispatched.data());
    EXPECT_EQ(std::memcmp(dispatched.data(), reference.data(), n * sizeof(float)), 0);
}

}  // namespace
}  // namespace tavrinel
