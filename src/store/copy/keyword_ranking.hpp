// The keyword ranking from the in-memory index: the first rows by FTS5's bm25,
// found without scoring every match.
//
// bm25 is FTS5's own arithmetic (its bm25() in fts5_aux.c): per phrase of the
// query an IDF of log((N - n + 0.5) / (n + 0.5)) over the table's N rows and
// the phrase's n matching rows, raised to 1e-6 where it is not positive (a
// word in more than half the rows); per row the sum, phrase by phrase in the
// query's order, of idf * (f * (k1 + 1)) / (f + k1 * (1 - b + b * D / avgdl))
// with k1 = 1.2, b = 0.75, the phrase's count f, the row's size D and the
// table's average size avgdl = tokens / rows, all in double precision and in
// that order, so that every score is FTS5's to the bit. A phrase that does
// not occur in a row adds exactly zero, so only the phrases present are added.
//
// The walk is MaxScore: each phrase's largest possible contribution bounds
// what a row can score; once the ranking holds `depth` rows, the phrases whose
// bounds together cannot lift a row above the last of them only complete the
// score of rows that the others bring up, and a row is scored exactly only
// while its bound can still reach the ranking. Rows are visited in row order,
// and a row enters only with a score above the last kept, so equal scores keep
// row order: FTS5's order for equal bm25 values (its matches come in rowid
// order into a stable sort).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "store/copy/keyword_index.hpp"

namespace tavrinel {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

// Written as FTS5 writes them, operation for operation.
inline double fts5_idf(std::int64_t rows, std::int64_t hits) {
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    return idf;
}
inline double fts5_term(double idf, double count, double length, double avgdl) {
    const double k1 = kBm25K1;
    const double b = kBm25B;
    return idf * ((count * (k1 + 1.0)) / (count + k1 * (1 - b + b * length / avgdl)));
}

// One word of the query: its postings, from the index (a word of one token)
// or listed (a word FTS5 cuts into several tokens, a phrase whose matches
// FTS5 itself found), and its IDF.
struct KeywordPhrase {
    const TokenPostings* postings = nullptr;
    std::vector<std::pair<DocNo, std::uint32_t>> listed;
    bool is_listed = false;
    double idf = 0;
    std::uint32_t max_count = 0;
    std::uint32_t min_length = 0;
};

struct KeywordHit {
    DocNo doc;
    double score;  // FTS5's bm25 is its negation
};

// The first `depth` rows among [from, to] that pass `keep(doc)`, best first:
// highest score, equal scores in row order. Dead rows never pass.
template <class Keep>
void top_keyword_rows(const KeywordIndex& index, std::span<const KeywordPhrase> phrases, std::size_t depth,
                      DocNo from, DocNo to, const Keep& keep, std::vector<KeywordHit>& out);

// ---- the walk ----

namespace keyword_walk {

// Bounds and partial sums are raised by this share so that rounding, or
// adding in another order than the exact score does, never lets a bound fall
// below a score.
inline double raised(double value) { return value * (1.0 + 1e-9); }

class TermCursor {
public:
    explicit TermCursor(const KeywordPhrase& phrase) : phrase_(&phrase) {
        if (phrase.is_listed) {
            at_ = phrase.listed.data();
            end_ = at_ + phrase.listed.size();
        } else {
            postings_ = PostingCursor(*phrase.postings);
        }
    }
    DocNo doc() const {
        if (!phrase_->is_listed) return postings_.doc();
        return at_ == end_ ? kNoDoc : at_->first;
    }
    std::uint32_t count() const { return phrase_->is_listed ? at_->second : postings_.count(); }
    void next() {
        if (!phrase_->is_listed) {
            postings_.next();
        } else if (at_ != end_) {
            ++at_;
        }
    }
    void seek(DocNo target) {
        if (!phrase_->is_listed) {
            postings_.seek(target);
            return;
        }
        if (at_ != end_ && at_->first < target)
            at_ = std::lower_bound(at_, end_, target, [](const auto& e, DocNo d) { return e.first < d; });
    }

private:
    const KeywordPhrase* phrase_;
    PostingCursor postings_;
    const std::pair<DocNo, std::uint32_t>* at_ = nullptr;
    const std::pair<DocNo, std::uint32_t>* end_ = nullptr;
};

// The kept rows as a heap whose front is the last of them.
class Kept {
public:
    explicit Kept(std::size_t depth) : depth_(depth) { heap_.reserve(depth); }
    bool full() const { return heap_.size() >= depth_; }
    double last() const { return heap_.front().score; }
    // Rows come in row order: a later row enters only with a higher score.
    void offer(DocNo doc, double score) {
        if (depth_ == 0) return;
        if (!full()) {
            heap_.push_back({doc, score});
            std::push_heap(heap_.begin(), heap_.end(), worse_last);
            return;
        }
        if (!(score > heap_.front().score)) return;
        std::pop_heap(heap_.begin(), heap_.end(), worse_last);
        heap_.back() = {doc, score};
        std::push_heap(heap_.begin(), heap_.end(), worse_last);
    }
    void take(std::vector<KeywordHit>& out) {
        out = std::move(heap_);
        std::sort(out.begin(), out.end(), [](const KeywordHit& a, const KeywordHit& b) { return before(a, b); });
    }

private:
    static bool before(const KeywordHit& a, const KeywordHit& b) {
        return a.score != b.score ? a.score > b.score : a.doc < b.doc;
    }
    // The heap's comparison: "a ranks before b", so its front ranks last.
    static bool worse_last(const KeywordHit& a, const KeywordHit& b) { return before(a, b); }
    std::size_t depth_;
    std::vector<KeywordHit> heap_;
};

}  // namespace keyword_walk

template <class Keep>
void top_keyword_rows(const KeywordIndex& index, std::span<const KeywordPhrase> phrases, std::size_t depth,
                      DocNo from, DocNo to, const Keep& keep, std::vector<KeywordHit>& out) {
    using namespace keyword_walk;
    out.clear();
    const double avgdl = static_cast<double>(index.tokens()) / static_cast<double>(index.rows());
    // Only phrases that occur anywhere take part; the others add nothing.
    std::vector<std::size_t> present;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        const KeywordPhrase& p = phrases[i];
        if (p.is_listed ? !p.listed.empty() : (p.postings != nullptr && p.postings->postings() != 0))
            present.push_back(i);
    }
    const std::size_t n = present.size();
    if (n == 0 || depth == 0 || index.rows() == 0) return;

    std::vector<TermCursor> cursors;
    std::vector<double> bound(n);
    cursors.reserve(n);
    for (std::size_t t = 0; t < n; ++t) {
        const KeywordPhrase& p = phrases[present[t]];
        cursors.emplace_back(p);
        cursors.back().seek(from);
        bound[t] = raised(fts5_term(p.idf, p.max_count, p.min_length, avgdl));
    }
    // Smallest bound first; ahead[k] bounds what phrases order[0..k] add together.
    std::vector<std::size_t> order(n);
    for (std::size_t t = 0; t < n; ++t) order[t] = t;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bound[a] < bound[b]; });
    std::vector<double> ahead(n);
    for (std::size_t k = 0; k < n; ++k) ahead[k] = raised((k == 0 ? 0.0 : ahead[k - 1]) + bound[order[k]]);

    Kept kept(depth);
    std::vector<std::uint32_t> counts(n, 0);
    std::size_t first_essential = 0;  // order[first_essential..] bring rows up
    const double minus_infinity = -std::numeric_limits<double>::infinity();
    double threshold = minus_infinity;
    while (true) {
        while (first_essential < n && ahead[first_essential] <= threshold) ++first_essential;
        if (first_essential == n) break;
        DocNo doc = kNoDoc;
        for (std::size_t k = first_essential; k < n; ++k) doc = std::min(doc, cursors[order[k]].doc());
        if (doc == kNoDoc || doc > to) break;

        bool scored = false;
        if (index.alive(doc) && keep(doc)) {
            const double length = static_cast<double>(index.length(doc));
            double partial = 0;
            for (std::size_t k = first_essential; k < n; ++k) {
                const std::size_t t = order[k];
                if (cursors[t].doc() != doc) continue;
                counts[t] = cursors[t].count();
                partial += fts5_term(phrases[present[t]].idf, counts[t], length, avgdl);
            }
            bool out_of_reach = false;
            for (std::size_t k = first_essential; k-- > 0;) {
                if (raised(partial) + ahead[k] <= threshold) {
                    out_of_reach = true;
                    break;
                }
                const std::size_t t = order[k];
                cursors[t].seek(doc);
                if (cursors[t].doc() != doc) continue;
                counts[t] = cursors[t].count();
                partial += fts5_term(phrases[present[t]].idf, counts[t], length, avgdl);
            }
            if (!out_of_reach && raised(partial) > threshold) {
                // The exact score: the phrases in the query's order.
                double score = 0.0;
                for (std::size_t t = 0; t < n; ++t)
                    if (counts[t] != 0) score += fts5_term(phrases[present[t]].idf, counts[t], length, avgdl);
                kept.offer(doc, score);
                if (kept.full()) threshold = kept.last();
            }
            std::fill(counts.begin(), counts.end(), 0);
            scored = true;
        }
        (void)scored;
        for (std::size_t k = first_essential; k < n; ++k)
            if (cursors[order[k]].doc() == doc) cursors[order[k]].next();
    }
    kept.take(out);
}

}  // namespace tavrinel
