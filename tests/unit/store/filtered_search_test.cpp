// Searches within one source read only that source's stretch of the keyword
// index. Their answers must stay those of the SQL search, bit for bit, also
// where keyword rowids and evidence rowids part ways: keyword rows of no item,
// keyword rows written before their item, rowids given out again after the
// last source was deleted (here and by another handle), items with no keyword
// row, and keyword rows whose id is not text. Searches filtered by kind must
// agree too where the kind is a small share of many tied matches.
#include "store_fixture.hpp"

namespace tavrinel {
namespace {

// Items whose texts repeat (equal bm25) across kinds, with vectors spread
// over a few similarities.
std::vector<Extracted> items(const std::string& tag, std::size_t n) {
    const char* const kinds[] = {"text", "image", "transcript"};
    const char* const texts[] = {"alpha beta", "alpha", "beta gamma alpha", "gamma", "alpha alpha delta"};
    std::vector<Extracted> out;
    for (std::size_t i = 0; i < n; ++i) {
        Extracted e = text_item(std::string(texts[i % 5]) + " " + tag, unit_vector(0.1 * double(i % 7)));
        e.kind = kinds[i % 3];
        out.push_back(std::move(e));
    }
    return out;
}

class FilteredSearch : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(store->build_search_copy().ok());
    }

    Ids committed_by(Store& by, const std::string& tag, std::size_t n) { return committed_by(by, tag, items(tag, n)); }

    Ids committed_by(Store& by, const std::string& tag, std::vector<Extracted> rows) {
        Ids ids{new_id(), new_id()};
        EXPECT_TRUE(by.enqueue_source(ids.source, tag, new_id(), "/x/" + tag, "document", ids.job).ok());
        auto done = by.commit_ingestion(ids.source, ids.job, std::move(rows), Json::object());
        EXPECT_TRUE(done.ok()) << done.error().message();
        return ids;
    }

    // Every filter against the SQL search; all answered by the copy unless
    // `answered_by_copy` says otherwise.
    void compare(const std::vector<std::optional<std::string>>& sources, bool answered_by_copy = true,
                 const std::vector<std::optional<std::string>>& kinds = {std::nullopt, "text", "image", "none-such"},
                 const std::vector<const char*>& queries = {"alpha", "beta gamma delta", "nomatch", "alpha late"}) {
        const std::size_t before = store->search_copy_stats().answered;
        std::size_t searches = 0;
        const std::optional<std::vector<float>> vectors[] = {std::nullopt, axis_query()};
        const std::size_t limits[] = {0, 5, 100};
        for (const auto& source : sources)
            for (const auto& kind : kinds)
                for (const auto& vector : vectors)
                    for (const char* query : queries) {
                        std::size_t limit = limits[searches % 3];
                        SCOPED_TRACE("source " + source.value_or("-") + ", kind " + kind.value_or("-") +
                                     ", query '" + query + "', vector " + (vector ? "yes" : "no") + ", limit " +
                                     std::to_string(limit));
                        expect_same(store->hybrid_search(query, vector, source, kind, limit),
                                    store->hybrid_search_reference(query, vector, source, kind, limit));
                        ++searches;
                        if (HasFatalFailure()) return;
                    }
        SearchCopyStats stats = store->search_copy_stats();
        EXPECT_TRUE(stats.installed);
        if (answered_by_copy) {
            EXPECT_EQ(stats.answered - before, searches);
        }
    }
};

TEST_F(FilteredSearch, MatchesTheSqlSearchWhereKeywordAndEvidenceRowidsPartWays) {
    auto opened = Store::open(db_path());
    ASSERT_TRUE(opened.ok());
    Store& other = **opened;

    // A keyword row of no item shifts every later keyword rowid off its
    // evidence rowid; a keyword row written before its item, in a transaction
    // of its own, is placed once the item arrives.
    raw_exec("INSERT INTO evidence_fts(id,text) VALUES('" + new_id() + "','alpha orphan')");
    Ids a = committed_by(*store, "a", 40);
    Ids late = enqueue("late.txt", new_id());
    const std::string late_id = new_id();
    raw_exec("INSERT INTO evidence_fts(id,text) VALUES('" + late_id + "','alpha late')");
    ASSERT_TRUE(store->hybrid_search("alpha", std::nullopt, std::nullopt, std::nullopt, 5).ok());  // the copy reads it
    Ids b = committed_by(other, "b", 30);
    raw_exec("INSERT INTO evidence VALUES('" + late_id + "','" + late.source +
             "','text','alpha late',NULL,NULL,NULL,NULL,zeroblob(3072),'r');"
             "UPDATE sources SET status='ready' WHERE id='" + late.source + "'");

    // The last source deleted, here and by the other handle: the next
    // commits take its keyword rowids again.
    Ids c = committed_by(*store, "c", 25);
    ASSERT_TRUE(store->delete_source(c.source).ok());
    Ids d = committed_by(other, "d", 25);
    Ids e = committed_by(*store, "e", 20);
    ASSERT_TRUE(other.delete_source(e.source).ok());
    Ids f = committed_by(other, "f", 20);
    Ids g = committed_by(*store, "g", 20);

    // Items with no keyword row at all.
    Ids bare = enqueue("bare.txt", new_id());
    raw_exec("INSERT INTO evidence VALUES('" + new_id() + "','" + bare.source +
             "','text','alpha bare',NULL,NULL,NULL,NULL,zeroblob(3072),'r');"
             "UPDATE sources SET status='ready' WHERE id='" + bare.source + "'");

    const std::vector<std::optional<std::string>> sources = {
        std::nullopt, a.source, b.source, late.source, c.source, d.source, e.source, f.source, g.source, bare.source};
    ASSERT_NO_FATAL_FAILURE(compare(sources));

    // The same layout read in by a fresh copy.
    ASSERT_TRUE(store->build_search_copy().ok());
    ASSERT_NO_FATAL_FAILURE(compare(sources));

    // A keyword row whose id is not text fails the SQL search whenever the
    // query matches it, whatever the filter; the copy leaves those to it.
    raw_exec("INSERT INTO evidence_fts(id,text) VALUES(NULL,'alpha nothing')");
    ASSERT_NO_FATAL_FAILURE(compare({std::nullopt, a.source, d.source}, false));
}

// Many matches of equal bm25, of which one kind holds a few in every source:
// a kind's first keyword ranks lie deep in the whole ranking, or nowhere.
std::vector<Extracted> mostly_text(const std::string& tag, std::size_t n, std::size_t rare_every) {
    const char* const texts[] = {"alpha beta", "alpha", "beta gamma alpha", "alpha alpha delta"};
    std::vector<Extracted> out;
    for (std::size_t i = 0; i < n; ++i) {
        Extracted e = text_item(std::string(texts[i % 4]) + " " + tag, unit_vector(0.05 * double(i % 11)));
        e.kind = i % rare_every == rare_every - 1 ? "image" : "text";
        out.push_back(std::move(e));
    }
    return out;
}

TEST_F(FilteredSearch, FilteredByARareKindMatchesTheSqlSearch) {
    auto opened = Store::open(db_path());
    ASSERT_TRUE(opened.ok());
    Store& other = **opened;

    // Only the engine's own writes, from two handles, with deletions in the
    // middle and at the end (whose keyword rowids the next commit reuses) and
    // a source imported again.
    Ids a = committed_by(*store, "a", mostly_text("a", 300, 60));
    Ids b = committed_by(other, "b", mostly_text("b", 300, 75));
    Ids gone = committed_by(*store, "gone", mostly_text("gone", 200, 10));
    Ids c = committed_by(other, "c", mostly_text("c", 250, 250));
    ASSERT_TRUE(store->delete_source(gone.source).ok());
    Ids last = committed_by(other, "last", mostly_text("last", 120, 7));
    ASSERT_TRUE(store->delete_source(last.source).ok());
    Ids d = committed_by(*store, "d", mostly_text("d", 150, 1000));  // no item of the rare kind
    Ids e = committed_by(other, "e", mostly_text("e", 90, 3));

    const std::vector<std::optional<std::string>> sources = {std::nullopt, a.source, b.source, gone.source,
                                                            c.source,     last.source, d.source, e.source};
    const std::vector<std::optional<std::string>> kinds = {std::nullopt, "image", "text", "none-such"};
    const std::vector<const char*> queries = {"alpha", "beta", "gamma delta", "alpha e"};
    ASSERT_NO_FATAL_FAILURE(compare(sources, true, kinds, queries));

    // The same collection read in by a fresh copy.
    ASSERT_TRUE(store->build_search_copy().ok());
    ASSERT_NO_FATAL_FAILURE(compare(sources, true, kinds, queries));
}

}  // namespace
}  // namespace tavrinel
