// Collections of natural text for the keyword ranking's benchmark
// (bench/natural_search.sh), and the FTS5 statement timed alone on them.
//
// `natural_fill DIR N PASSAGES` writes N evidence items into DIR/tavrinel.sqlite
// through the store's own commit: sources of 1,000 to 10,000 items, all ready,
// each item a random unit vector and a text from PASSAGES (one passage a line,
// bench/lib/natural_passages.py). The passages are taken in a shuffled order;
// once they are used up, each further item joins the first half of one passage
// to the second half of another (200 to 600 characters, every pair once), so
// that the words keep their natural frequencies and every item is distinct.
// The same N and passages give the same collection.
//
// `natural_fill --fts DIR QUESTIONS ROUNDS` times, per question of the JSON
// array QUESTIONS, the SQL search's keyword statement as the engine runs it
// (every word of the question quoted and ORed, ORDER BY bm25, every id read),
// ROUNDS times in turn, and prints one line per question: its median in ms and
// the number of rows it returned.
//
// `natural_fill --walk DIR QUESTIONS ROUNDS` reads the keyword table into the
// in-memory keyword index and times, per question, the index's walk for the
// first 50 rows (the keyword ranking without filters) against the same
// statement, checking that both give the same rows and bm25 to the bit; it
// prints the index's build time and size.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/random_unit.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "store/connection.hpp"
#include "store/copy/keyword_index.hpp"
#include "store/copy/keyword_phrases.hpp"
#include "store/copy/keyword_ranking.hpp"
#include "store/copy/keyword_table_reader.hpp"
#include "store/search_ranking.hpp"
#include "store/store.hpp"

namespace {

using namespace tavrinel;

// Where a passage splits into halves: the blank nearest its middle.
std::size_t middle_of(const std::string& passage) {
    std::size_t mid = passage.size() / 2;
    std::size_t after = passage.find(' ', mid);
    std::size_t before = passage.rfind(' ', mid);
    if (after == std::string::npos) return before == std::string::npos ? mid : before;
    if (before == std::string::npos) return after;
    return after - mid < mid - before ? after : before;
}

class Texts {
public:
    Texts(std::vector<std::string> passages, std::mt19937& rng) : passages_(std::move(passages)), rng_(rng) {
        std::shuffle(passages_.begin(), passages_.end(), rng_);
    }

    std::string next() {
        if (used_ < passages_.size()) return passages_[used_++];
        while (true) {
            std::size_t a = rng_() % passages_.size(), b = rng_() % passages_.size();
            if (a == b || !pairs_.insert((static_cast<std::uint64_t>(a) << 32) | b).second) continue;
            const std::string& first = passages_[a];
            const std::string& second = passages_[b];
            std::string text = first.substr(0, middle_of(first));
            std::size_t from = middle_of(second);
            while (from < second.size() && second[from] == ' ') ++from;
            text += ' ';
            text += second.substr(from);
            if (text.size() >= 200 && text.size() <= 600) return text;
        }
    }

private:
    std::vector<std::string> passages_;
    std::mt19937& rng_;
    std::size_t used_ = 0;
    std::unordered_set<std::uint64_t> pairs_;
};

int fill(const char* dir, const char* count, const char* passages_file) {
    std::vector<std::string> passages;
    {
        std::ifstream in(passages_file);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) passages.push_back(std::move(line));
    }
    if (passages.size() < 2) {
        std::fprintf(stderr, "natural_fill: no passages in %s\n", passages_file);
        return 1;
    }
    std::filesystem::path path(dir);
    std::filesystem::create_directories(path / "sources");
    auto store = Store::open(path / "tavrinel.sqlite");
    if (!store.ok()) {
        std::fprintf(stderr, "%s\n", store.error().message().c_str());
        return 1;
    }
    const std::size_t items = std::strtoull(count, nullptr, 10);
    std::mt19937 rng(static_cast<unsigned>(items));
    Texts texts(std::move(passages), rng);
    for (std::size_t done = 0; done < items;) {
        const std::size_t n = std::min<std::size_t>(1000 + rng() % 9001, items - done);
        std::vector<Extracted> batch(n);
        for (std::size_t i = 0; i < n; ++i) {
            batch[i].kind = "text";
            batch[i].text = texts.next();
            batch[i].page = static_cast<std::int64_t>(i / 8);
            batch[i].vector = random_unit(rng);
        }
        std::string source = new_id(), job = new_id();
        (void)(*store)->enqueue_source(source, "passages.txt", new_id(), "/x/passages.txt", "document", job);
        auto ok = (*store)->commit_ingestion(source, job, std::move(batch), Json::object());
        if (!ok.ok()) {
            std::fprintf(stderr, "natural_fill: %s\n", ok.error().message().c_str());
            return 1;
        }
        done += n;
    }
    store->reset();
    auto side = Connection::open((path / "tavrinel.sqlite").string());
    if (side.ok()) (void)side->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    std::printf("natural_fill: %zu items\n", items);
    return 0;
}

int time_fts(const char* dir, const char* questions_file, const char* rounds_text) {
    std::ifstream in(questions_file);
    Json questions = Json::parse(in);
    auto conn = Connection::open((std::filesystem::path(dir) / "tavrinel.sqlite").string());
    if (!conn.ok()) {
        std::fprintf(stderr, "%s\n", conn.error().message().c_str());
        return 1;
    }
    (void)conn->execute("PRAGMA mmap_size=1073741824");
    const int rounds = std::atoi(rounds_text);
    std::vector<std::vector<double>> times(questions.size());
    std::vector<std::size_t> rows(questions.size());
    auto stmt = conn->prepare("SELECT id FROM evidence_fts WHERE evidence_fts MATCH ? ORDER BY bm25(evidence_fts)");
    if (!stmt.ok()) return 1;
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t q = 0; q < questions.size(); ++q) {
            const std::string match = fts_match_text(fts_query_tokens(questions[q].get<std::string>()));
            const auto start = std::chrono::steady_clock::now();
            (void)stmt->reset();
            (void)stmt->bind_text(1, std::string_view(match));
            std::size_t n = 0;
            while (true) {
                auto more = stmt->step();
                if (!more.ok() || !*more) break;
                (void)stmt->column_text_view(0);
                ++n;
            }
            times[q].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            rows[q] = n;
        }
    }
    for (std::size_t q = 0; q < questions.size(); ++q) {
        std::sort(times[q].begin(), times[q].end());
        std::printf("%zu %.2f %zu\n", q, times[q][times[q].size() / 2], rows[q]);
    }
    return 0;
}

int walk(const char* dir, const char* questions_file, const char* rounds_text) {
    using Clock = std::chrono::steady_clock;
    std::ifstream in(questions_file);
    Json questions = Json::parse(in);
    auto conn = Connection::open((std::filesystem::path(dir) / "tavrinel.sqlite").string());
    if (!conn.ok()) return 1;
    (void)conn->execute("PRAGMA mmap_size=1073741824");
    auto tokenizer = FtsTokenizer::unicode61(*conn);
    if (!tokenizer.ok()) return 1;
    KeywordIndex index;
    auto started = Clock::now();
    KeywordTableRead how;
    how.threads = std::getenv("WALK_THREADS") ? std::atoi(std::getenv("WALK_THREADS")) : 4;
    if (!read_keyword_table(*conn, std::numeric_limits<std::int64_t>::min(), index, *tokenizer, how).ok()) return 1;
    const double build_s = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("index: %zu distinct tokens, %lld rows, %lld tokens, built in %.1f s, %.0f bytes per row\n",
                index.distinct_tokens(), static_cast<long long>(index.rows()), static_cast<long long>(index.tokens()), build_s,
                static_cast<double>(index.footprint()) / static_cast<double>(index.rows()));
    const int rounds = std::atoi(rounds_text);
    std::vector<double> all;
    for (std::size_t q = 0; q < questions.size(); ++q) {
        const std::vector<std::string> words = fts_query_tokens(questions[q].get<std::string>());
        std::vector<double> times;
        std::vector<KeywordHit> hits;
        for (int r = 0; r < rounds; ++r) {
            auto t0 = Clock::now();
            auto phrases = keyword_phrases(*conn, index, *tokenizer, words);
            if (!phrases.ok()) return 1;
            top_keyword_rows(index, *phrases, LIST_DEPTH, 0, kNoDoc - 1, [](DocNo) { return true; }, hits);
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        // FTS5's first 50, to the bit.
        sqlite3_stmt* raw = nullptr;
        sqlite3_prepare_v2(conn->handle(),
                           "SELECT rowid,bm25(evidence_fts) FROM evidence_fts WHERE evidence_fts MATCH ? "
                           "ORDER BY bm25(evidence_fts) LIMIT 50",
                           -1, &raw, nullptr);
        const std::string match = fts_match_text(words);
        sqlite3_bind_text(raw, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
        std::size_t n = 0, same = 0;
        while (sqlite3_step(raw) == SQLITE_ROW) {
            if (n < hits.size() && index.rowid(hits[n].doc) == sqlite3_column_int64(raw, 0) &&
                -1.0 * hits[n].score == sqlite3_column_double(raw, 1))
                ++same;
            ++n;
        }
        sqlite3_finalize(raw);
        if (same != n || n != hits.size()) std::printf("   question %zu: %zu of %zu rows alike\n", q, same, n);
        std::sort(times.begin(), times.end());
        all.push_back(times[times.size() / 2]);
        std::printf("%2zu walk %7.2f ms  (%zu rows)\n", q, times[times.size() / 2], hits.size());
    }
    std::sort(all.begin(), all.end());
    std::printf("median over the questions: %.2f ms\n", all[all.size() / 2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--fts") return time_fts(argv[2], argv[3], argv[4]);
    if (argc == 5 && std::string(argv[1]) == "--walk") return walk(argv[2], argv[3], argv[4]);
    if (argc == 4) return fill(argv[1], argv[2], argv[3]);
    std::fprintf(stderr, "usage: natural_fill DIR N PASSAGES | natural_fill --fts DIR QUESTIONS ROUNDS\n");
    return 2;
}
