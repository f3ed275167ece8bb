// The in-memory copy against the SQL search it stands in for: generated
// collections with every status, filter, tie and odd row the search meets,
// compared hit by hit down to the bits of score and cosine; and two store
// handles on one file, one changing what the other searches.
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "store/copy/copy_hybrid_search.hpp"
#include "store/copy/scoring_pool.hpp"
#include "store/search_ranking.hpp"
#include "store_fixture.hpp"

namespace tavrinel {
namespace {

std::string blob_literal(const std::vector<float>& values) {
    std::ostringstream out;
    out << "x'";
    for (float v : values) {
        auto u = std::bit_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", (u >> (8 * b)) & 0xFF);
            out << hex;
        }
    }
    out << "'";
    return out.str();
}

const char* const kKinds[] = {"text", "transcript", "image", "frame", "audio", "ocr"};

class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {
        for (int i = 0; i < 40; ++i) words_.push_back("w" + std::to_string(i));
        tie_ = random_unit();
    }

    std::vector<float> random_unit() {
        std::normal_distribution<double> normal;
        std::vector<double> v(EMBEDDING_DIM);
        double sum = 0;
        for (double& x : v) {
            x = normal(rng_);
            sum += x * x;
        }
        std::vector<float> out(EMBEDDING_DIM);
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] / std::sqrt(sum));
        return out;
    }
    const std::vector<float>& tie_vector() const { return tie_; }

    std::string text() {
        std::string t;
        std::size_t n = rng_() % 13;  // empty texts too
        for (std::size_t i = 0; i < n; ++i) t += (i ? " " : "") + words_[rng_() % 20 + (rng_() % 3 == 0 ? 20 : 0)];
        return t;
    }

    // Random items, with repeated texts (equal bm25) and repeated vectors
    // (equal similarity), and `ties` items that all carry the tie vector.
    std::vector<Extracted> items(std::size_t n, std::size_t ties) {
        std::vector<Extracted> out;
        for (std::size_t i = 0; i < n + ties; ++i) {
            Extracted e;
            e.kind = kKinds[rng_() % 6];
            e.text = !out.empty() && rng_() % 8 == 0 ? out[rng_() % out.size()].text : text();
            if (rng_() % 2) e.page = static_cast<std::int64_t>(rng_() % 50);
            if (rng_() % 3 == 0) {
                e.start = (rng_() % 1000) / 8.0;
                e.end = *e.start + 1.5;
            }
            if (rng_() % 4 == 0) e.artifact = "/data/a/" + std::to_string(rng_() % 1000) + ".jpg";
            if (i >= n) {
                e.vector = tie_;
            } else if (!out.empty() && rng_() % 10 == 0) {
                e.vector = out[rng_() % out.size()].vector;
            } else {
                e.vector = random_unit();
            }
            out.push_back(std::move(e));
        }
        std::shuffle(out.begin(), out.end(), rng_);
        return out;
    }

    std::string words(std::size_t n) {
        std::string q;
        for (std::size_t i = 0; i < n; ++i) q += (i ? "  " : "") + (rng_() % 4 == 0 ? "nomatch" + std::to_string(i) : words_[rng_() % 40]);
        return q;
    }

    std::mt19937& rng() { return rng_; }

private:
    std::mt19937 rng_;
    std::vector<std::string> words_;
    std::vector<float> tie_;
};

// When the copy is built: before anything exists (everything reaches it as
// changes), halfway, or over the finished collection.
enum class BuildAt { Empty, Halfway, End };

struct Collection {
    std::string ready_a, ready_b, ready_c, failed, processing, deleted, queued;
};

class CopyTest : public StoreTest {
protected:
    void build() {
        auto built = store->build_search_copy();
        ASSERT_TRUE(built.ok()) << built.error().message();
    }

    Ids commit_source(const Ids& ids, std::vector<Extracted> items) {
        auto done = store->commit_ingestion(ids.source, ids.job, std::move(items), Json::object());
        EXPECT_TRUE(done.ok()) << done.error().message();
        return ids;
    }

    // A row written by another connection, with its keyword-index row.
    void raw_row(const std::string& source, const std::string& text, const std::string& blob) {
        std::string id = new_id();
        raw_exec("INSERT INTO evidence VALUES('" + id + "','" + source + "','text','" + text + "',NULL,NULL,NULL,NULL," +
                 blob + ",'r');INSERT INTO evidence_fts(id,text) VALUES('" + id + "','" + text + "')");
    }
};

class CopyMatchesReference : public CopyTest, public ::testing::WithParamInterface<std::tuple<unsigned, BuildAt>> {
protected:

    Collection generate(Generator& g, BuildAt at) {
        Collection c;
        if (at == BuildAt::Empty) build();
        // A is enqueued first and committed last: its source rowid is the
        // lowest while its evidence rowids are the highest.
        Ids a = enqueue("a.pdf", new_id());
        Ids b = commit_source(enqueue("b.pdf", new_id()), g.items(300, 30));
        Ids cc = commit_source(enqueue("c.mp4", new_id(), "video"), g.items(200, 30));
        Ids failed = commit_source(enqueue("f.pdf", new_id()), g.items(60, 5));
        EXPECT_TRUE(store->fail_job(failed.source, failed.job, "worker failed").ok());
        if (at == BuildAt::Halfway) build();
        Ids processing = commit_source(enqueue("p.pdf", new_id()), g.items(60, 5));
        EXPECT_TRUE(store->mark_processing(processing.source, processing.job).ok());
        Ids deleted = commit_source(enqueue("d.pdf", new_id()), g.items(60, 5));
        EXPECT_TRUE(store->delete_source(deleted.source).ok());
        Ids queued = enqueue("q.pdf", new_id());
        commit_source(a, g.items(200, 30));

        // Rows only another connection writes: blobs of other lengths (found
        // by keywords only) and full-length blobs whose values are no
        // embedding at all, and a keyword row with no evidence row.
        for (std::size_t bytes : {0u, 4u, 3071u, 3073u}) {
            raw_row(b.source, "odd w1 w2 " + std::to_string(bytes), "zeroblob(" + std::to_string(bytes) + ")");
        }
        std::vector<float> wild = g.random_unit();
        wild[3] = std::numeric_limits<float>::quiet_NaN();
        raw_row(cc.source, "wild w3 nan", blob_literal(wild));
        wild[3] = std::numeric_limits<float>::infinity();
        raw_row(cc.source, "wild w4 inf", blob_literal(wild));
        std::vector<float> huge(EMBEDDING_DIM, 3e38f), tiny(EMBEDDING_DIM, 1e-45f);
        raw_row(a.source, "wild w5 huge", blob_literal(huge));
        raw_row(a.source, "wild w6 tiny", blob_literal(tiny));
        raw_exec("INSERT INTO evidence_fts(id,text) VALUES('" + new_id() + "','w1 w2 w3 orphan')");
        if (at == BuildAt::End) build();
        return {a.source, b.source, cc.source, failed.source, processing.source, deleted.source, queued.source};
    }

    // Every query shape against both paths.
    void compare_all(Generator& g, const Collection& c) {
        std::size_t answered_before = store->search_copy_stats().answered;
        std::vector<float> big(EMBEDDING_DIM, 3.0f), overflow(EMBEDDING_DIM, 1e38f);
        std::vector<float> flipped = g.tie_vector();
        for (float& x : flipped) x = -x;
        const std::vector<std::optional<std::vector<float>>> vectors = {
            std::nullopt, g.random_unit(), g.tie_vector(), flipped, axis_query(), big, overflow};
        const std::vector<std::string> queries = {"", " \t", g.words(1), g.words(24), g.words(30), "w7 say\"hi w8"};
        using Filter = std::pair<std::optional<std::string>, std::optional<std::string>>;
        const std::vector<Filter> filters = {
            {std::nullopt, std::nullopt}, {c.ready_a, std::nullopt},  {c.ready_c, std::nullopt},
            {std::nullopt, "frame"},      {c.ready_b, "text"},        {std::string(), std::nullopt},
            {std::nullopt, std::string()}, {c.failed, std::nullopt},  {c.deleted, std::nullopt},
            {c.queued, std::nullopt},     {"no-such-source", std::nullopt}, {std::nullopt, "no-such-kind"},
        };
        const std::size_t limits[] = {0, 5, 100};
        // Every pair of query vector and words meets the unfiltered search and
        // three of the filters, in turn, so that each filter meets every
        // vector and every set of words.
        std::size_t n = 0, pair = 0;
        for (const auto& vector : vectors) {
            for (const std::string& query : queries) {
                ++pair;
                for (std::size_t k : {std::size_t{0}, pair % 11 + 1, (pair + 4) % 11 + 1, (pair + 8) % 11 + 1}) {
                    const Filter& filter = filters[k];
                    std::size_t limit = limits[n++ % 3];
                    SCOPED_TRACE("query '" + query + "', vector " + std::to_string(&vector - vectors.data()) +
                                 ", filter " + std::to_string(&filter - filters.data()) + ", limit " +
                                 std::to_string(limit));
                    Hits copy = store->hybrid_search(query, vector, filter.first, filter.second, limit);
                    Hits reference = store->hybrid_search_reference(query, vector, filter.first, filter.second, limit);
                    expect_same(copy, reference);
                    if (HasFatalFailure()) return;
                }
            }
        }
        auto listed = store->source_list();
        auto counted = store->source_list_reference();
        ASSERT_TRUE(listed.ok() && counted.ok());
        EXPECT_EQ(*listed, *counted);
        // The copy answered all of them itself.
        SearchCopyStats stats = store->search_copy_stats();
        EXPECT_TRUE(stats.installed);
        EXPECT_EQ(stats.answered - answered_before, n);
    }
};

TEST_P(CopyMatchesReference, OnGeneratedCollectionsAndAfterChanges) {
    auto [seed, at] = GetParam();
    Generator g(seed);
    Collection c = generate(g, at);
    ASSERT_NO_FATAL_FAILURE(compare_all(g, c));

    // This process's changes, and another handle's, after the copy exists.
    EXPECT_TRUE(store->delete_source(c.ready_b).ok());
    Ids extra = commit_source(enqueue("g.txt", new_id()), g.items(80, 10));
    {
        auto other = Store::open(db_path());
        ASSERT_TRUE(other.ok());
        Ids ids{new_id(), new_id()};
        ASSERT_TRUE((*other)->enqueue_source(ids.source, "h.txt", new_id(), "/h", "document", ids.job).ok());
        ASSERT_TRUE((*other)->commit_ingestion(ids.source, ids.job, g.items(80, 10), Json::object()).ok());
        ASSERT_TRUE((*other)->fail_job(c.ready_c, new_id(), "later failure").ok());
    }
    ASSERT_TRUE(store->fail_interrupted_jobs().ok());  // the queued and processing sources fail
    c.ready_b = extra.source;
    ASSERT_NO_FATAL_FAILURE(compare_all(g, c));
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<unsigned, BuildAt>>& info) {
    const char* const at[] = {"BuiltEmpty", "BuiltHalfway", "BuiltAtEnd"};
    return "Seed" + std::to_string(std::get<0>(info.param)) + at[static_cast<int>(std::get<1>(info.param))];
}
INSTANTIATE_TEST_SUITE_P(Seeds, CopyMatchesReference,
                         ::testing::Combine(::testing::Values(1u, 2u),
                                            ::testing::Values(BuildAt::Empty, BuildAt::Halfway, BuildAt::End)),
                         case_name);

using SearchCopyTest = CopyTest;

// Rows that the SQL search's reader refuses send the search there (so it
// fails the same way); a hit the database no longer holds gives the copy up.
TEST_F(SearchCopyTest, FallsBackWhereOnlyTheSqlSearchKnowsTheAnswer) {
    Ids ids = ready_source({text_item("kiwi one", unit_vector(0.5)), text_item("kiwi two", unit_vector(0.4))});
    ASSERT_TRUE(store->claim_search_copy_build());
    EXPECT_FALSE(store->claim_search_copy_build());
    ASSERT_TRUE(store->build_search_copy().ok());
    const std::optional<std::vector<float>> query = axis_query();

    raw_exec("INSERT INTO evidence VALUES('" + new_id() + "','" + ids.source +
             "','text',x'00',NULL,NULL,NULL,NULL,zeroblob(3072),'r')");
    Hits refused = store->hybrid_search("kiwi", query, std::nullopt, std::nullopt, 5);
    ASSERT_FALSE(refused.ok());
    expect_same(refused, store->hybrid_search_reference("kiwi", query, std::nullopt, std::nullopt, 5));
    EXPECT_EQ(store->search_copy_stats().answered, 0u);
    EXPECT_TRUE(store->search_copy_stats().installed);
    // Outside that source the copy answers.
    Ids other = ready_source({text_item("kiwi three", unit_vector(0.3))});
    expect_same(store->hybrid_search("kiwi", query, other.source, std::nullopt, 5),
                store->hybrid_search_reference("kiwi", query, other.source, std::nullopt, 5));
    EXPECT_EQ(store->search_copy_stats().answered, 1u);

    // A change no engine makes: an id rewritten in place.
    raw_exec("UPDATE evidence SET id='renamed' WHERE text='kiwi three'");
    raw_exec("UPDATE evidence_fts SET id='renamed' WHERE text='kiwi three'");
    expect_same(store->hybrid_search("kiwi", query, other.source, std::nullopt, 5),
                store->hybrid_search_reference("kiwi", query, other.source, std::nullopt, 5));
    EXPECT_FALSE(store->search_copy_stats().installed);
    EXPECT_TRUE(store->claim_search_copy_build());  // a new copy may be built
    ASSERT_TRUE(store->build_search_copy().ok());
    expect_same(store->hybrid_search("kiwi", query, other.source, std::nullopt, 5),
                store->hybrid_search_reference("kiwi", query, other.source, std::nullopt, 5));
    EXPECT_EQ(store->search_copy_stats().answered, 1u);
}

TEST_F(SearchCopyTest, AStoppedBuildLeavesTheSqlSearchAnswering) {
    ready_source({text_item("lime", unit_vector(0.5))});
    store->stop_search_copy_build();
    EXPECT_FALSE(store->build_search_copy().ok());
    EXPECT_FALSE(store->search_copy_stats().installed);
    auto hits = store->hybrid_search("lime", axis_query(), std::nullopt, std::nullopt, 5);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->size(), 1u);
}

// Whatever stops a build (no memory, a refused thread, a thrown error) comes
// back as its error, never as an exception on the builder's thread: the SQL
// search keeps answering and a later build may be claimed and succeed.
TEST_F(SearchCopyTest, AFailedBuildLeavesTheSqlSearchAnsweringAndMayBeTriedAgain) {
    ready_source({text_item("plum one", unit_vector(0.5)), text_item("plum two", unit_vector(0.4))});
    const std::optional<std::vector<float>> query = axis_query();
    struct Case {
        const char* label;
        std::function<void()> fail;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"refused thread", [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
         "The search copy's scoring threads could not start: " + os_error_text(EAGAIN)},
        {"no memory", [] { throw std::bad_alloc(); }, "Not enough memory for the search copy"},
        {"other failure", [] { throw std::runtime_error("something broke"); }, "something broke"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store->set_copy_hybrid_search_factory([&]() -> std::unique_ptr<CopyHybridSearch> {
            c.fail();
            return nullptr;
        });
        ASSERT_TRUE(store->claim_search_copy_build());
        Status built = store->build_search_copy();
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().message(), c.message);
        EXPECT_FALSE(store->search_copy_stats().installed);
        Hits hits = store->hybrid_search("plum", query, std::nullopt, std::nullopt, 5);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        EXPECT_EQ(hits->size(), 2u);
    }
    // The store is not poisoned by any of it, and the next build succeeds.
    store->set_copy_hybrid_search_factory([] { return std::make_unique<CopyHybridSearch>(2); });
    ASSERT_TRUE(store->claim_search_copy_build());
    ASSERT_TRUE(store->build_search_copy().ok());
    expect_same(store->hybrid_search("plum", query, std::nullopt, std::nullopt, 5),
                store->hybrid_search_reference("plum", query, std::nullopt, std::nullopt, 5));
    EXPECT_EQ(store->search_copy_stats().answered, 1u);
}

// A pool whose third thread is refused ends the two it started and throws;
// destroying them still running would end the process.
TEST(ScoringPool, ARefusedThreadEndsThoseAlreadyStarted) {
    std::atomic<int> started{0};
    auto refuse_third = [&](std::function<void()> body) {
        if (started == 2) throw std::system_error(EAGAIN, std::generic_category(), "thread");
        ++started;
        return std::thread(std::move(body));
    };
    EXPECT_THROW(ScoringPool(4, refuse_third), std::system_error);
    EXPECT_EQ(started, 2);

    // A pool that starts runs its rounds on every thread.
    struct Count final : ScoringPool::Round {
        std::atomic<int> runs{0};
        void run(std::size_t) override { ++runs; }
    } count;
    ScoringPool pool(3);
    {
        RoundGuard round(pool, count);
    }
    EXPECT_EQ(count.runs, 3);
}

// The copy counts what it holds: 3,072 bytes per vector and a little per item.
TEST_F(SearchCopyTest, HoldsEveryItemAndVectorOnce) {
    Generator g(9);
    Ids ids = ready_source(g.items(500, 0));
    raw_row(ids.source, "odd", "zeroblob(7)");
    ASSERT_TRUE(store->build_search_copy().ok());
    SearchCopyStats stats = store->search_copy_stats();
    EXPECT_EQ(stats.items, 501u);
    EXPECT_EQ(stats.vectors, 500u);
    EXPECT_EQ(stats.vector_bytes, 500u * EMBEDDING_BLOB_BYTES);
    // Beside the keyword index, which holds every row's words.
    EXPECT_GT(stats.keyword_bytes, 0u);
    EXPECT_LT(stats.bytes - stats.keyword_bytes, stats.vector_bytes * 11 / 10);
}

// ---- two handles on one file ----

class TwoHandles : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        auto opened = Store::open(db_path());
        ASSERT_TRUE(opened.ok());
        other = *opened;
        ASSERT_TRUE(store->build_search_copy().ok());
    }

    // Commits one source of `n` items, each with `word` in its text, through `on`.
    static std::string commit(Store& on, const std::string& word, std::size_t n, Generator& g) {
        std::string source = new_id(), job = new_id();
        EXPECT_TRUE(on.enqueue_source(source, word + ".txt", new_id(), "/x", "document", job).ok());
        std::vector<Extracted> items;
        for (std::size_t i = 0; i < n; ++i) items.push_back(text_item(word + " item " + std::to_string(i), g.random_unit()));
        auto done = on.commit_ingestion(source, job, std::move(items), Json::object());
        EXPECT_TRUE(done.ok()) << done.error().message();
        return source;
    }

    std::size_t found(const std::string& word) {
        auto hits = store->hybrid_search(word, std::nullopt, std::nullopt, std::nullopt, 20);
        EXPECT_TRUE(hits.ok()) << hits.error().message();
        return hits.ok() ? hits->size() : 0;
    }

    void expect_same_as_reference(Generator& g, const std::vector<std::string>& words) {
        std::optional<std::vector<float>> query = g.random_unit();
        for (const std::string& word : words) {
            SCOPED_TRACE(word);
            expect_same(store->hybrid_search(word, query, std::nullopt, std::nullopt, 20),
                        store->hybrid_search_reference(word, query, std::nullopt, std::nullopt, 20));
        }
        EXPECT_TRUE(store->search_copy_stats().installed);
    }

    // What another program may do to a source, since the schema's cascade
    // invites it: remove its rows altogether instead of marking it deleted.
    void remove_entirely(const std::string& source) {
        raw_exec("DELETE FROM evidence_fts WHERE id IN (SELECT id FROM evidence WHERE source_id='" + source + "');"
                 "DELETE FROM evidence WHERE source_id='" + source + "';"
                 "DELETE FROM jobs WHERE source_id='" + source + "';"
                 "DELETE FROM sources WHERE id='" + source + "';");
    }

    std::shared_ptr<Store> other;
};

TEST_F(TwoHandles, SearchesSeeWhatTheOtherHandleCommitsAndDeletes) {
    Generator g(5);
    commit(*store, "alpha", 4, g);
    std::string beta = commit(*other, "beta", 5, g);
    EXPECT_EQ(found("beta"), 5u);

    // The newest rows go and new rows take their rowids.
    ASSERT_TRUE(other->delete_source(beta).ok());
    std::string gamma = commit(*other, "gamma", 6, g);
    EXPECT_EQ(found("beta"), 0u);
    EXPECT_EQ(found("gamma"), 6u);

    // The other handle commits, then this one, with no search between.
    commit(*other, "delta", 3, g);
    commit(*store, "epsilon", 2, g);
    EXPECT_EQ(found("delta"), 3u);
    EXPECT_EQ(found("epsilon"), 2u);

    ASSERT_TRUE(other->fail_job(gamma, new_id(), "failed elsewhere").ok());
    EXPECT_EQ(found("gamma"), 0u);
    expect_same_as_reference(g, {"alpha", "beta", "gamma", "delta", "epsilon", "item"});
}

TEST_F(TwoHandles, SearchesWhileTheOtherHandleCommitsAndDeletes) {
    Generator g(6);
    constexpr int kRounds = 24;
    constexpr std::size_t kItems = 7;
    std::vector<std::string> words;
    for (int i = 0; i < kRounds; ++i) words.push_back("batch" + std::to_string(i));

    std::thread writer([&] {
        Generator wg(7);
        std::vector<std::string> sources;
        for (int i = 0; i < kRounds; ++i) {
            sources.push_back(commit(*other, words[i], kItems, wg));
            if (i % 3 == 2) {
                EXPECT_TRUE(other->delete_source(sources[i - 1]).ok());
            }
        }
    });
    // Each source appears whole or not at all, whatever the writer is doing.
    std::optional<std::vector<float>> query = g.random_unit();
    for (int pass = 0; pass < 40; ++pass) {
        const std::string& word = words[static_cast<std::size_t>(pass) % words.size()];
        auto hits = store->hybrid_search(word, query, std::nullopt, std::nullopt, 20);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        std::size_t matching = 0;
        for (const SearchHit& hit : *hits) matching += hit.text.rfind(word + " ", 0) == 0;
        EXPECT_TRUE(matching == 0 || matching == kItems) << word << ": " << matching;
    }
    writer.join();
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(found(words[i]), i % 3 == 1 ? 0u : kItems) << words[i];
    expect_same_as_reference(g, words);
}

// This handle deletes a source below the newest, so the copy's keyword rows
// still end on a live source; then the other handle deletes the newest and
// commits. Its keyword rows take rowids freed by both deletions, all below
// what the copy had read: they must be found all the same, by keywords
// alone, within their source and beside a query vector.
TEST_F(TwoHandles, FindsAnOutsideCommitInRowidsThatBothHandlesFreed) {
    struct Case {
        const char* label;
        std::function<void(Generator&)> before;  // leaves the other handle's deletion and commit
    };
    std::string newest;  // the source the other handle deletes
    const std::vector<Case> cases = {
        {"two sources, this handle deletes the older",
         [&](Generator& g) {
             std::string older = commit(*store, "older", 40, g);
             newest = commit(*store, "newest", 6, g);
             ASSERT_TRUE(store->delete_source(older).ok());
         }},
        {"three sources, this handle deletes the newest, commits and deletes the middle one",
         [&](Generator& g) {
             commit(*store, "first", 30, g);
             std::string middle = commit(*store, "middle", 30, g);
             std::string last = commit(*store, "last", 30, g);
             ASSERT_TRUE(store->delete_source(last).ok());
             newest = commit(*store, "later", 10, g);
             ASSERT_TRUE(store->delete_source(middle).ok());
         }},
    };
    unsigned seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Generator g(seed++);
        c.before(g);
        ASSERT_TRUE(other->delete_source(newest).ok());
        std::string fresh = commit(*other, "qqzeta", 7, g);
        EXPECT_EQ(found("qqzeta"), 7u);
        std::optional<std::vector<float>> query = g.random_unit();
        for (const std::optional<std::string>& within : {std::optional<std::string>(), std::optional(fresh)}) {
            for (const char* words : {"qqzeta", "qqzeta item", "item", "older first middle"}) {
                SCOPED_TRACE(std::string(words) + (within ? " within the new source" : ""));
                expect_same(store->hybrid_search(words, std::nullopt, within, std::nullopt, 20),
                            store->hybrid_search_reference(words, std::nullopt, within, std::nullopt, 20));
                expect_same(store->hybrid_search(words, query, within, std::nullopt, 20),
                            store->hybrid_search_reference(words, query, within, std::nullopt, 20));
            }
        }
        EXPECT_TRUE(store->search_copy_stats().installed);
        if (HasFailure()) return;
        // The next case starts from an empty collection again.
        auto listed = store->source_list();
        ASSERT_TRUE(listed.ok());
        for (const Json& source : *listed) ASSERT_TRUE(store->delete_source(source["id"].get<std::string>()).ok());
    }
}

// Another program removes the newest source's rows altogether, then a new
// source is committed: its rows take the freed rowids, and the copy must take
// them all the same, for searches within the new source, for the source list's
// counts, and after this handle's own deletions.
TEST_F(TwoHandles, FollowsASourceWhoseRowsAnotherProgramRemoved) {
    Generator g(30);
    std::string older = commit(*store, "older", 20, g);
    std::string newest = commit(*other, "newest", 50, g);
    EXPECT_EQ(found("newest"), 20u);
    remove_entirely(newest);
    std::string fresh = commit(*other, "qqfresh", 50, g);
    auto same_as_reference = [&](const std::string& words, const std::optional<std::string>& within) {
        SCOPED_TRACE(words + (within ? " within one source" : ""));
        auto hits = store->hybrid_search(words, std::nullopt, within, std::nullopt, 20);
        expect_same(hits, store->hybrid_search_reference(words, std::nullopt, within, std::nullopt, 20));
        return hits.ok() ? hits->size() : 0;
    };
    EXPECT_EQ(same_as_reference("qqfresh", fresh), 20u);
    EXPECT_EQ(same_as_reference("newest", std::nullopt), 0u);
    auto listed = store->source_list();
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, *store->source_list_reference());
    for (const Json& source : *listed) EXPECT_EQ(source["segments"], source["id"] == fresh ? 50 : 20);

    // This handle's deletion of the older source, then another removal and
    // commit elsewhere with no search between.
    ASSERT_TRUE(store->delete_source(older).ok());
    EXPECT_EQ(same_as_reference("qqfresh", fresh), 20u);
    remove_entirely(fresh);
    std::string later = commit(*other, "qqlater", 30, g);
    EXPECT_EQ(same_as_reference("qqlater", later), 20u);
    EXPECT_EQ(same_as_reference("qqlater item", std::nullopt), 20u);
    EXPECT_EQ(same_as_reference("qqfresh", std::nullopt), 0u);
    EXPECT_EQ(*store->source_list(), *store->source_list_reference());
    EXPECT_TRUE(store->search_copy_stats().installed);
}

// Catching up with another handle's commit reads what changed, and a source
// deleted long ago costs nothing: no catch-up reads every source again or
// passes over the blocks for it. A source that fails or is deleted elsewhere
// is read again only once it holds a candidate of a search.
TEST_F(TwoHandles, CatchingUpCostsNothingForSourcesDeletedEarlier) {
    Generator g(10);
    std::vector<std::string> sources;
    std::vector<std::vector<float>> first_vectors;
    for (int i = 0; i < 40; ++i) {
        std::string source = new_id(), job = new_id();
        ASSERT_TRUE(store->enqueue_source(source, "fig.txt", new_id(), "/x", "document", job).ok());
        std::vector<Extracted> items;
        for (int k = 0; k < 2; ++k) items.push_back(text_item("fig" + std::to_string(i) + " item", g.random_unit()));
        first_vectors.push_back(items.front().vector);
        ASSERT_TRUE(store->commit_ingestion(source, job, std::move(items), Json::object()).ok());
        sources.push_back(source);
    }
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(store->delete_source(sources[i]).ok());
    EXPECT_EQ(store->search_copy_stats().block_passes, 30u);  // each of this handle's deletions, once
    commit(*other, "grape", 3, g);
    EXPECT_EQ(found("grape"), 3u);  // the first catch-up after this handle's deletions reads every source once

    struct Step {
        const char* label;
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"a commit elsewhere", [&] { commit(*other, "melon", 3, g); }},
        {"a status change elsewhere", [&] { ASSERT_TRUE(other->fail_job(sources[30], new_id(), "x").ok()); }},
        {"three deletions elsewhere",
         [&] {
             for (int i = 31; i < 34; ++i) ASSERT_TRUE(other->delete_source(sources[i]).ok());
         }},
        {"another commit elsewhere", [&] { commit(*other, "lemon", 3, g); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        const SearchCopyStats before = store->search_copy_stats();
        step.change();
        EXPECT_EQ(found("grape"), 3u);  // the search catches up first
        const SearchCopyStats after = store->search_copy_stats();
        EXPECT_EQ(after.block_passes, before.block_passes);
        // The new source's row, and grape's, whose items are the candidates.
        EXPECT_LE(after.source_rows_read - before.source_rows_read, 2u);
    }
    EXPECT_EQ(found("fig30"), 0u);  // failed elsewhere: its rows are read again as candidates
    EXPECT_EQ(found("fig32"), 0u);
    EXPECT_EQ(found("fig35"), 2u);

    // A search whose nearest vector belongs to a source deleted elsewhere finds
    // the deletion then, in one pass over the blocks, and answers without it.
    const std::size_t passes = store->search_copy_stats().block_passes;
    for (int deleted : {31, 33}) {
        SCOPED_TRACE(deleted);
        std::optional<std::vector<float>> query = first_vectors[static_cast<std::size_t>(deleted)];
        auto hits = store->hybrid_search("", query, std::nullopt, std::nullopt, 20);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        for (const SearchHit& hit : *hits) EXPECT_NE(hit.source_id, sources[static_cast<std::size_t>(deleted)]);
        expect_same(hits, store->hybrid_search_reference("", query, std::nullopt, std::nullopt, 20));
    }
    EXPECT_EQ(store->search_copy_stats().block_passes, passes + 1);
    expect_same_as_reference(g, {"fig", "fig31", "fig39", "grape", "melon", "lemon", "item"});
}

// Whatever the other handle does (commits, deletions of the newest source or
// of older ones, failures of ready sources), whatever another program removes
// outright, and whatever this one does in between, every
// search the copy answers is the SQL search's answer, bit for bit, also those
// whose nearest vectors belong to a source changed elsewhere.
TEST_F(TwoHandles, MatchesTheReferenceWhateverTheOtherHandleDoes) {
    Generator g(12);
    std::mt19937 pick(12);
    struct Known {
        std::string id;
        std::string word;
        std::vector<float> vector;  // of its first item
        bool live = true;    // ready
        bool stored = true;  // its rows are in the database (failed ones keep them)
    };
    std::vector<Known> known;
    auto add = [&](Store& on) {
        std::string word = "src" + std::to_string(known.size());
        std::string source = new_id(), job = new_id();
        EXPECT_TRUE(on.enqueue_source(source, word + ".txt", new_id(), "/x", "document", job).ok());
        std::vector<Extracted> items;
        for (std::size_t i = 0, n = 1 + pick() % 4; i < n; ++i) {
            items.push_back(text_item(word + " w" + std::to_string(pick() % 6), g.random_unit()));
            if (i % 2 == 1) items.back().kind = "image";
        }
        std::vector<float> first = items.front().vector;
        EXPECT_TRUE(on.commit_ingestion(source, job, std::move(items), Json::object()).ok());
        known.push_back({source, word, std::move(first)});
    };
    auto with_rows = [&] {
        std::vector<Known*> stored;
        for (Known& k : known)
            if (k.stored) stored.push_back(&k);
        return stored;
    };
    auto live_one = [&](bool newest) -> Known* {
        std::vector<Known*> live;
        for (Known& k : known)
            if (k.live) live.push_back(&k);
        if (live.empty()) return nullptr;
        return newest ? live.back() : live[pick() % live.size()];
    };
    auto remove = [&](Store& on, Known& k) {
        ASSERT_TRUE(on.delete_source(k.id).ok());
        k.live = k.stored = false;
    };
    auto remove_by_another_program = [&](Known& k) {
        remove_entirely(k.id);
        k.live = k.stored = false;
    };
    for (int i = 0; i < 8; ++i) add(*store);

    const std::size_t answered_before = store->search_copy_stats().answered;
    std::size_t searches = 0;
    for (int step = 0; step < 100; ++step) {
        switch (pick() % 8) {
            case 0: add(*other); break;
            case 1: add(*store); break;
            case 2:
            case 3:
                if (Known* k = live_one(pick() % 2 == 0)) remove(pick() % 3 == 0 ? *store : *other, *k);
                break;
            case 4:
                if (Known* k = live_one(false)) {
                    ASSERT_TRUE(other->fail_job(k->id, new_id(), "failed elsewhere").ok());
                    k->live = false;
                }
                break;
            case 5: {
                // One handle deletes one or two of the sources just below the
                // newest, the other deletes the newest and commits: the new
                // rows take rowids that both freed.
                std::vector<Known*> stored = with_rows();
                if (stored.size() < 2) break;
                const bool this_one_first = pick() % 3 != 0;
                Store& first = this_one_first ? *store : *other;
                Store& then = this_one_first ? *other : *store;
                for (std::size_t n = 1 + pick() % 2, i = stored.size() - 1; n > 0 && i > 0; --n, --i)
                    remove(first, *stored[i - 1]);
                if (pick() % 3 == 0) {
                    remove_by_another_program(*stored.back());
                } else {
                    remove(then, *stored.back());
                }
                add(then);
                break;
            }
            case 6: {
                // Another program removes a source's rows altogether, the
                // newest more often than not, a failed one as well as a ready one.
                std::vector<Known*> stored = with_rows();
                if (stored.empty()) break;
                remove_by_another_program(pick() % 2 == 0 ? *stored.back() : *stored[pick() % stored.size()]);
                break;
            }
            default: break;  // two searches in a row
        }
        const Known& about = known[pick() % known.size()];
        std::optional<std::vector<float>> vector;
        if (pick() % 4 != 0) vector = about.vector;
        std::string words = pick() % 2 == 0 ? about.word : "w" + std::to_string(pick() % 6);
        std::optional<std::string> source, kind;
        if (pick() % 4 == 0) source = known[pick() % known.size()].id;
        if (pick() % 4 == 0) kind = pick() % 2 == 0 ? "text" : "image";
        SCOPED_TRACE("step " + std::to_string(step) + ": '" + words + "'" + (vector ? " with a vector" : "") +
                     (source ? " in one source" : "") + (kind ? " of kind " + *kind : ""));
        expect_same(store->hybrid_search(words, vector, source, kind, 20),
                    store->hybrid_search_reference(words, vector, source, kind, 20));
        // And the newest source by its word, wherever its rows landed.
        const std::string& newest = known.back().word;
        expect_same(store->hybrid_search(newest, std::nullopt, std::nullopt, std::nullopt, 20),
                    store->hybrid_search_reference(newest, std::nullopt, std::nullopt, std::nullopt, 20));
        searches += 2;
        // The source list counts each source's items from the copy.
        auto listed = store->source_list();
        auto counted = store->source_list_reference();
        ASSERT_TRUE(listed.ok() && counted.ok());
        EXPECT_EQ(*listed, *counted);
        if (HasFailure()) return;
    }
    // The copy answered every one itself.
    EXPECT_EQ(store->search_copy_stats().answered - answered_before, searches);
}

// A build runs while the store changes; the installed copy catches up with
// everything that happened meanwhile.
TEST_F(SearchCopyTest, ABuildCatchesUpWithChangesMadeWhileItRead) {
    Generator g(8);
    std::vector<std::string> sources;
    for (int i = 0; i < 6; ++i) sources.push_back(ready_source(g.items(150, 10)).source);
    std::thread builder([&] { EXPECT_TRUE(store->build_search_copy().ok()); });
    for (int i = 0; i < 4; ++i) ready_source(g.items(40, 0));
    ASSERT_TRUE(store->delete_source(sources[5]).ok());
    ASSERT_TRUE(store->delete_source(sources[1]).ok());
    builder.join();
    ASSERT_TRUE(store->search_copy_stats().installed);
    std::optional<std::vector<float>> query = g.tie_vector();
    for (const char* words : {"", "w1 w2", "w3"}) {
        expect_same(store->hybrid_search(words, query, std::nullopt, std::nullopt, 20),
                    store->hybrid_search_reference(words, query, std::nullopt, std::nullopt, 20));
    }
}

}  // namespace
}  // namespace tavrinel
