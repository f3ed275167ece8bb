// The search copy's keyword ranking against the SQL search on natural text:
// passages of this machine's licence texts and Zipf-distributed sentences in
// several sources and kinds, a token in every row, questions as people ask
// them (stop words, repeated words, words FTS5 cuts into several tokens),
// every filter, and the changes the copy follows: this process's commits and
// deletions, another handle's, and sources another program removes or adds
// rows to.
// Keyword-only searches with a deep limit show the first 50 kept rows in
// order; hybrid ones the fusion with the vector ranking.
#include <cmath>
#include <random>

#include "natural_text.hpp"
#include "store_fixture.hpp"

namespace tavrinel {
namespace {

const char* const kKindsUsed[] = {"text", "ocr", "transcript"};

// Questions written down, beside the generated ones.
const char* const kQuestions[] = {
    "what does the license say about the warranty of the program",
    "can I distribute modified versions of the software under the same terms",
    "who holds the copyright and under which license is the source code released",
    "is there a way to get the source code if I only have the object code",
    "what's the GPL-2 x86-64 e.g. don't",
    "notice",
    "the notice of the the the program",
    "café CAFÉ naïve über straße",
};

class NaturalCopy : public StoreTest {
protected:
    std::vector<float> random_unit() {
        std::normal_distribution<double> normal;
        std::vector<double> v(EMBEDDING_DIM);
        double sum = 0;
        for (double& x : v) {
            x = normal(z.rng());
            sum += x * x;
        }
        std::vector<float> out(EMBEDDING_DIM);
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] / std::sqrt(sum));
        return out;
    }

    // Every text starts with "Notice": a token in every row, whose IDF is
    // FTS5's floor. Some texts repeat (rows of equal bm25).
    std::vector<Extracted> items(std::vector<std::string> texts) {
        std::vector<Extracted> out;
        for (std::string& text : texts) {
            Extracted e;
            e.kind = kKindsUsed[z.rng()() % 3];
            e.text = "Notice: " + (!out.empty() && z.rng()() % 10 == 0 ? out[z.rng()() % out.size()].text : text);
            e.vector = random_unit();
            out.push_back(std::move(e));
        }
        return out;
    }
    std::vector<std::string> sentences(std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(z.sentence(5 + z.rng()() % 70));
        return out;
    }
    std::string commit(Store& on, std::vector<Extracted> batch) {
        Ids ids{new_id(), new_id()};
        EXPECT_TRUE(on.enqueue_source(ids.source, "n.txt", new_id(), "/n/" + ids.source, "document", ids.job).ok());
        auto done = on.commit_ingestion(ids.source, ids.job, std::move(batch), Json::object());
        EXPECT_TRUE(done.ok()) << done.error().message();
        return ids.source;
    }

    void compare_all(const std::vector<std::string>& sources, unsigned seed) {
        SCOPED_TRACE("round " + std::to_string(seed));
        std::size_t answered_before = store->search_copy_stats().answered;
        Zipf qz(seed);
        std::vector<std::string> questions(std::begin(kQuestions), std::end(kQuestions));
        for (int i = 0; i < 16; ++i) questions.push_back(qz.question());
        using Filter = std::pair<std::optional<std::string>, std::optional<std::string>>;
        std::vector<Filter> filters = {{std::nullopt, std::nullopt}, {std::nullopt, "ocr"}};
        for (const std::string& source : sources) filters.push_back({source, std::nullopt});
        filters.push_back({sources.back(), "transcript"});
        const std::optional<std::vector<float>> vector = random_unit();
        std::size_t n = 0;
        for (const std::string& q : questions) {
            for (const Filter& filter : filters) {
                SCOPED_TRACE("'" + q + "', filter " + std::to_string(&filter - filters.data()));
                expect_same(store->hybrid_search(q, std::nullopt, filter.first, filter.second, 100),
                            store->hybrid_search_reference(q, std::nullopt, filter.first, filter.second, 100));
                expect_same(store->hybrid_search(q, vector, filter.first, filter.second, 12),
                            store->hybrid_search_reference(q, vector, filter.first, filter.second, 12));
                n += 2;
                if (HasFatalFailure()) return;
            }
        }
        // The copy answered every one itself.
        SearchCopyStats stats = store->search_copy_stats();
        EXPECT_TRUE(stats.installed);
        EXPECT_EQ(stats.answered - answered_before, n);
    }

    Zipf z{11};
};

TEST_F(NaturalCopy, RanksAsTheSqlSearchDoesThroughEveryKindOfChange) {
    std::vector<std::string> passages = licence_passages();
    ASSERT_GT(passages.size(), 100u) << "the licence texts of /usr/share/common-licenses";
    std::vector<std::string> sources;
    sources.push_back(commit(*store, items(passages)));
    sources.push_back(commit(*store, items(sentences(900))));
    ASSERT_TRUE(store->build_search_copy().ok());
    sources.push_back(commit(*store, items(sentences(600))));
    ASSERT_NO_FATAL_FAILURE(compare_all(sources, 1));

    // This process deletes a source and commits another.
    ASSERT_TRUE(store->delete_source(sources[1]).ok());
    sources.erase(sources.begin() + 1);
    sources.push_back(commit(*store, items(sentences(400))));
    ASSERT_NO_FATAL_FAILURE(compare_all(sources, 2));

    // Another handle commits and deletes; its rows take the freed rowids.
    {
        auto other = Store::open(db_path());
        ASSERT_TRUE(other.ok());
        std::string later = commit(**other, items(sentences(300)));
        ASSERT_TRUE((*other)->delete_source(sources.back()).ok());
        sources.back() = later;
        sources.push_back(commit(**other, items(sentences(200))));
    }
    ASSERT_NO_FATAL_FAILURE(compare_all(sources, 3));

    // Another program removes two sources altogether, the newest among them
    // (as the schema's cascade invites), and writes rows of its own: some with
    // no vector (found by their words alone), one keyword row of no item.
    for (std::size_t gone : {std::size_t{0}, sources.size() - 1})
        raw_exec("DELETE FROM evidence_fts WHERE id IN (SELECT id FROM evidence WHERE source_id='" + sources[gone] +
                 "'); DELETE FROM evidence WHERE source_id='" + sources[gone] + "'; DELETE FROM jobs WHERE source_id='" +
                 sources[gone] + "'; DELETE FROM sources WHERE id='" + sources[gone] + "';");
    sources.pop_back();
    sources.erase(sources.begin());
    for (int i = 0; i < 30; ++i) {
        std::string id = new_id();
        std::string text = "Notice: the program " + z.sentence(10);
        std::string quoted;
        for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        raw_exec("INSERT INTO evidence VALUES('" + id + "','" + sources.back() + "','text','" + quoted +
                 "',NULL,NULL,NULL,NULL,zeroblob(4),'r');INSERT INTO evidence_fts(id,text) VALUES('" + id + "','" +
                 quoted + "')");
    }
    raw_exec("INSERT INTO evidence_fts(id,text) VALUES('" + new_id() + "','Notice: the warranty of no item')");
    ASSERT_NO_FATAL_FAILURE(compare_all(sources, 4));
}

}  // namespace
}  // namespace tavrinel
