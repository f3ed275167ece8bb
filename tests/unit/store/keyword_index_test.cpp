// The in-memory keyword index and its bm25 walk against FTS5 itself, on the
// keyword table as the schema declares it: natural text (the licence texts of
// this machine, and generated sentences whose words follow Zipf's law, with
// capitals, diacritics, apostrophes, digits and punctuation), questions with
// stop words, repeated words, words FTS5 cuts into several tokens and words
// with none, filters, removals and rows that reuse freed rowids. The first 50
// kept rows must be FTS5's, in its order, with its bm25 to the bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <thread>

#include "store/connection.hpp"
#include "store/copy/keyword_index.hpp"
#include "store/copy/keyword_phrases.hpp"
#include "store/copy/keyword_ranking.hpp"
#include "store/schema.hpp"
#include "store/search_ranking.hpp"
#include "natural_text.hpp"
#include "store_fixture.hpp"

namespace tavrinel {
namespace {

constexpr const char* kTable =
    "CREATE VIRTUAL TABLE evidence_fts USING fts5(id UNINDEXED,text,tokenize='unicode61')";

class KeywordIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Connection::open((dir.path() / "k.sqlite").string());
        ASSERT_TRUE(opened.ok());
        conn = std::move(*opened);
        ASSERT_TRUE(conn.execute(kTable).ok());
        auto made = FtsTokenizer::unicode61(conn);
        ASSERT_TRUE(made.ok()) << made.error().message();
        tokenizer.emplace(std::move(*made));
    }

    // Inserts rows, each text an SQL expression, and adds them to the index.
    void insert(const std::vector<std::string>& values) {
        ASSERT_TRUE(conn.execute("BEGIN").ok());
        for (const std::string& value : values)
            ASSERT_TRUE(conn.execute("INSERT INTO evidence_fts(id,text) VALUES('i'," + value + ")").ok());
        ASSERT_TRUE(conn.execute("COMMIT").ok());
        read_new_rows();
    }
    void insert_texts(const std::vector<std::string>& texts) {
        std::vector<std::string> values;
        for (const std::string& t : texts) values.push_back(quote(t));
        insert(values);
    }
    static std::string quote(const std::string& text) {
        std::string q = "'";
        for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
        return q + "'";
    }

    // Reads the rows after the last the index holds; many at once go in
    // through add_all, a shard per thread.
    void read_new_rows() {
        std::int64_t after = index.last_rowid().value_or(0);
        auto stmt = conn.prepare("SELECT rowid,CAST(text AS TEXT) FROM evidence_fts WHERE rowid>? ORDER BY rowid");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(stmt->bind_int64(1, after).ok());
        std::vector<std::int64_t> rowids;
        std::vector<RowTokens> rows;
        RowTokens::Scratch scratch;
        while (*stmt->step()) {
            std::int64_t rowid = *stmt->column_int64(0);
            std::string_view text;
            if (stmt->column_type(1) == ColumnType::Text) text = *stmt->column_text_view(1);
            rows.emplace_back();
            ASSERT_TRUE(rows.back().cut(*tokenizer, text, scratch).ok());
            rowids.push_back(rowid);
        }
        if (rows.empty()) return;
        ASSERT_TRUE(index.can_add(rowids.front()));
        if (rows.size() < 100) {
            for (std::size_t i = 0; i < rows.size(); ++i) index.add(rowids[i], rows[i]);
            return;
        }
        index.add_all(rowids, rows, [](std::size_t n, const std::function<void(std::size_t)>& fn) {
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < n; ++i) threads.emplace_back(fn, i);
            for (std::thread& t : threads) t.join();
        });
    }

    void remove_rows(const std::string& where) {
        auto stmt = conn.prepare("SELECT rowid FROM evidence_fts WHERE " + where);
        ASSERT_TRUE(stmt.ok());
        std::vector<std::int64_t> gone;
        while (*stmt->step()) gone.push_back(*stmt->column_int64(0));
        ASSERT_TRUE(conn.execute("DELETE FROM evidence_fts WHERE " + where).ok());
        for (std::int64_t rowid : gone) {
            auto doc = index.doc_of(rowid);
            ASSERT_TRUE(doc.has_value()) << rowid;
            index.remove(*doc);
        }
    }

    // What FTS5 keeps in its averages record: rows and tokens.
    void expect_totals() {
        auto stmt = conn.prepare("SELECT block FROM evidence_fts_data WHERE id=1");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(*stmt->step());
        auto blob = *stmt->column_blob(0);
        const std::uint8_t* at = blob.data();
        auto varint = [&] {
            std::uint64_t v = 0;
            for (int i = 0; i < 9; ++i) {
                std::uint8_t b = *at++;
                if (i == 8) return (v << 8) | b;
                v = (v << 7) | (b & 0x7F);
                if ((b & 0x80) == 0) break;
            }
            return v;
        };
        std::uint64_t rows = varint();
        std::uint64_t id_tokens = varint();
        std::uint64_t text_tokens = varint();
        EXPECT_EQ(static_cast<std::int64_t>(rows), index.rows());
        EXPECT_EQ(static_cast<std::int64_t>(id_tokens + text_tokens), index.tokens());
    }

    // FTS5's first `depth` kept rows against the walk's, rowid and bm25 bits.
    void expect_same_ranking(const std::string& query, const std::function<bool(std::int64_t)>& keep,
                             std::size_t depth = LIST_DEPTH) {
        SCOPED_TRACE("query: " + query);
        std::vector<std::string> words = fts_query_tokens(query);
        if (words.empty()) return;
        std::vector<std::pair<std::int64_t, double>> reference;
        const std::string match = fts_match_text(words);
        ASSERT_TRUE(read_reference(match, keep, depth, reference));

        auto phrases = keyword_phrases(conn, index, *tokenizer, words);
        ASSERT_TRUE(phrases.ok()) << phrases.error().message();
        std::vector<KeywordHit> hits;
        auto kept = [&](DocNo doc) { return keep(index.rowid(doc)); };
        top_keyword_rows(index, *phrases, depth, 0, kNoDoc - 1, kept, hits);
        ASSERT_EQ(hits.size(), reference.size());
        for (std::size_t i = 0; i < hits.size(); ++i) {
            SCOPED_TRACE("rank " + std::to_string(i));
            EXPECT_EQ(index.rowid(hits[i].doc), reference[i].first);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(-1.0 * hits[i].score), std::bit_cast<std::uint64_t>(reference[i].second))
                << -hits[i].score << " against " << reference[i].second;
        }
    }

    bool read_reference(const std::string& match, const std::function<bool(std::int64_t)>& keep, std::size_t depth,
                        std::vector<std::pair<std::int64_t, double>>& out) {
        sqlite3_stmt* raw = nullptr;
        const char* sql =
            "SELECT rowid,bm25(evidence_fts) FROM evidence_fts WHERE evidence_fts MATCH ? ORDER BY bm25(evidence_fts)";
        if (sqlite3_prepare_v2(conn.handle(), sql, -1, &raw, nullptr) != SQLITE_OK) return false;
        sqlite3_bind_text(raw, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            std::int64_t rowid = sqlite3_column_int64(raw, 0);
            if (!keep(rowid) || out.size() == depth) continue;
            out.emplace_back(rowid, sqlite3_column_double(raw, 1));
        }
        sqlite3_finalize(raw);
        return rc == SQLITE_DONE;
    }

    TempDir dir;
    Connection conn;
    std::optional<FtsTokenizer> tokenizer;
    KeywordIndex index;
};

const std::function<bool(std::int64_t)> kEvery = [](std::int64_t) { return true; };

TEST_F(KeywordIndexTest, RanksNaturalTextAsFts5DoesThroughRemovalsAndReusedRowids) {
    std::vector<std::string> passages = licence_passages();
    ASSERT_GT(passages.size(), 100u) << "the licence texts of /usr/share/common-licenses";
    Zipf z(7);
    std::vector<std::string> texts;
    for (const std::string& p : passages) texts.push_back(p);
    for (int i = 0; i < 1500; ++i) texts.push_back(z.sentence(3 + z.rng()() % 60));
    // Repeated texts: rows of equal bm25, whose order is FTS5's rowid order.
    for (int i = 0; i < 120; ++i) texts.push_back(texts[z.rng()() % texts.size()]);
    std::shuffle(texts.begin(), texts.end(), z.rng());
    insert_texts(texts);
    // Values that are not text: FTS5 indexes what SQLite makes of them as text.
    insert({"NULL", "12345", "1.5e10", "x'c3a9636f6c65'", "x'ff41'", "''", "'   ...   '", "'x86-64 the'"});
    expect_totals();

    const std::vector<std::pair<const char*, std::function<bool(std::int64_t)>>> filters = {
        {"every row", kEvery},
        {"two rows in three", [](std::int64_t r) { return r % 3 != 0; }},
        {"one row in fifty", [](std::int64_t r) { return r % 50 == 7; }},
        {"one stretch", [](std::int64_t r) { return r > 400 && r < 900; }},
    };
    auto compare_all = [&](unsigned seed) {
        Zipf qz(seed);
        for (int i = 0; i < 40; ++i) {
            std::string q = qz.question();
            for (const auto& [label, keep] : filters) {
                SCOPED_TRACE(label);
                expect_same_ranking(q, keep);
                if (HasFatalFailure()) return;
            }
        }
        for (const char* q : {"the", "the of and to a in is", "what's it's don't", "x86-64 GPL-2 e.g.", "café CAFE",
                              "über Uber straße strasse", "日本語 テキスト", "? ! ...", "warranty WARRANTY warranty,",
                              "program program program", "1.5 2024 12345", "ﬁle file"})
            expect_same_ranking(q, kEvery);
    };
    compare_all(1);
    if (HasFatalFailure()) return;

    // Rows go, among them the highest, and new ones take the freed rowids.
    remove_rows("rowid % 7 = 3");
    std::int64_t highest = *index.last_rowid();
    remove_rows("rowid > " + std::to_string(highest - 30));
    expect_totals();
    compare_all(2);
    if (HasFatalFailure()) return;
    std::vector<std::string> more;
    for (int i = 0; i < 300; ++i) more.push_back(z.sentence(5 + z.rng()() % 40));
    insert_texts(more);
    expect_totals();
    compare_all(3);
    // Removing most rows drops the dead postings of the words counted again.
    remove_rows("rowid % 5 != 1");
    expect_totals();
    compare_all(4);
}

// A token in every row takes FTS5's floor IDF; with every row alike, every
// score ties and the rows come in rowid order.
TEST_F(KeywordIndexTest, TokensInEveryRowAndRowsThatAllTie) {
    std::vector<std::string> texts;
    Zipf z(3);
    for (int i = 0; i < 400; ++i) texts.push_back("common " + z.sentence(1 + z.rng()() % 12));
    for (int i = 0; i < 200; ++i) texts.push_back("alike alike words");
    insert_texts(texts);
    for (const char* q : {"common", "common the", "alike", "alike words", "words alike common", "common common"})
        for (std::size_t depth : {std::size_t{1}, std::size_t{50}, std::size_t{1000}}) expect_same_ranking(q, kEvery, depth);
}

}  // namespace
}  // namespace tavrinel
