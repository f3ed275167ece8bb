/*
 * Turns the query's quoted words into ranking phrases. A word that cuts into one token takes its
 * postings, counts and IDF from the in-memory index. A word of several tokens is matched by FTS5
 * itself, through a statement whose auxiliary function reports each row's instance count; that
 * function is registered on the connection only when the first such word needs it. Each listed row
 * is mapped to an index document, and a row the index cannot place fails the whole call.
 */
#include "store/copy/keyword_phrases.hpp"

#include <algorithm>
#include <limits>

namespace tavrinel {

namespace {

constexpr const char* kPhraseHits = "tvl_phrase_hits";
// The rows of one phrase, in rowid order, with the phrase's instances in each.
constexpr const char* kPhraseRowsQuery =
    "SELECT rowid,tvl_phrase_hits(evidence_fts) FROM evidence_fts WHERE evidence_fts MATCH ?1";

// Auxiliary function body: reports how many instances of the phrase FTS5 found in the current row,
// or the engine's error code.
void phrase_hits(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int, sqlite3_value**) {
    int instances = 0;
    int rc = api->xInstCount(fts, &instances);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    sqlite3_result_int(context, instances);
}

// Defines the auxiliary function on `conn` the first time a phrase needs it;
// FTS5 keeps it for the connection's life.
Result<Statement> prepare_phrase_rows(Connection& conn) {
    // If preparing succeeds, the function is already defined on this connection. A failure is
    // taken as its absence, and if defining it also fails, the first error is returned.
    auto stmt = conn.prepare(kPhraseRowsQuery);
    if (stmt.ok()) return stmt;
    sqlite3_stmt* raw = nullptr;
    // Gets the fts5_api pointer through SQLite's fts5() function, which writes it into a bound
    // pointer of type fts5_api_ptr.
    if (sqlite3_prepare_v2(conn.handle(), "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) return conn.last_error();
    fts5_api* api = nullptr;
    sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(raw);
    sqlite3_finalize(raw);
    if (api == nullptr || api->xCreateFunction(api, kPhraseHits, nullptr, phrase_hits, nullptr) != SQLITE_OK)
        return std::move(stmt).error();
    return conn.prepare(kPhraseRowsQuery);
}

}  // namespace

// Strips the outer quotes and turns each doubled quote into one, so "a""b" yields a"b. Input
// shorter than two characters yields an empty string.
std::string fts_phrase_text(std::string_view quoted) {
    std::string text;
    if (quoted.size() < 2) return text;
    quoted = quoted.substr(1, quoted.size() - 2);
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        text.push_back(quoted[i]);
        if (quoted[i] == '"') ++i;  // a doubled quote stands for one
    }
    return text;
}

Result<std::vector<KeywordPhrase>> keyword_phrases(Connection& conn, KeywordIndex& index, FtsTokenizer& tokenizer,
                                                   const std::vector<std::string>& quoted_words) {
    std::vector<KeywordPhrase> phrases(quoted_words.size());
    std::optional<Statement> rows;
    for (std::size_t i = 0; i < quoted_words.size(); ++i) {
        KeywordPhrase& phrase = phrases[i];
        std::vector<std::string> tokens;
        TVL_TRY_VOID(
            tokenizer.tokenize(fts_phrase_text(quoted_words[i]), [&](std::string_view t) { tokens.emplace_back(t); },
                               /*query=*/true));
        if (tokens.empty()) continue;
        if (tokens.size() == 1) {
            phrase.postings = index.find(tokens.front());
            if (phrase.postings == nullptr) continue;
            std::uint32_t hits = index.live_rows(tokens.front());
            phrase.idf = fts5_idf(index.rows(), hits);
            phrase.max_count = phrase.postings->max_count();
            phrase.min_length = phrase.postings->min_length();
            continue;
        }
        phrase.is_listed = true;
        if (!rows) {
            // The statement is prepared once per call and reused by every later word of several
            // tokens.
            TVL_TRY(Statement prepared, prepare_phrase_rows(conn));
            rows.emplace(std::move(prepared));
        }
        TVL_TRY_VOID(rows->reset());
        TVL_TRY_VOID(rows->bind_text(1, std::string_view(quoted_words[i])));
        // Starts at the largest value so that the first listed row sets the minimum.
        phrase.min_length = std::numeric_limits<std::uint32_t>::max();
        while (true) {
            TVL_TRY(bool more, rows->step());
            if (!more) break;
            TVL_TRY(std::int64_t rowid, rows->column_int64(0));
            TVL_TRY(std::int64_t count, rows->column_int64(1));
            std::optional<DocNo> doc = index.doc_of(rowid);
            // A row with no index document, or a listed row with no instance, means the index and
            // the table disagree.
            if (!doc || count <= 0) return Error(kKeywordIndexOutOfStep);
            phrase.listed.emplace_back(*doc, static_cast<std::uint32_t>(count));
            phrase.max_count = std::max(phrase.max_count, static_cast<std::uint32_t>(count));
            phrase.min_length = std::min(phrase.min_length, index.length(*doc));
        }
        // FTS5 lists rows in rowid order, which is the index's row order for live rows.
        if (!std::is_sorted(phrase.listed.begin(), phrase.listed.end())) return Error(kKeywordIndexOutOfStep);
        // Here n is the number of listed rows, the rows in which the tokens stand side by side.
        phrase.idf = fts5_idf(index.rows(), static_cast<std::int64_t>(phrase.listed.size()));
    }
    return phrases;
}

}  // namespace tavrinel
