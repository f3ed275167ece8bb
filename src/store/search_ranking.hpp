// The pieces of the hybrid search that do not touch the database: the keyword
// tokens, the reciprocal-rank arithmetic and the orders of the two rankings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/evidence_row.hpp"

namespace tavrinel {

inline constexpr double RRF_K = 60;
inline constexpr std::size_t LIST_DEPTH = 50;
inline constexpr std::size_t MAX_TOKENS = 24;
inline constexpr std::size_t MAX_HITS = 20;

// An FTS5 string: double quotes doubled, the whole enclosed in double quotes.
std::string quote_fts_token(std::string_view word);

// The first MAX_TOKENS words of `query`, split at runs of Unicode white space,
// each quoted for FTS5. U+0000 also separates words: FTS5 would otherwise end
// the string at it and refuse the whole match text as unterminated.
std::vector<std::string> fts_query_tokens(std::string_view query);

// The keyword statement's match text: the tokens joined with " OR ".
std::string fts_match_text(const std::vector<std::string>& tokens);

// What rank r (from 0) of either ranking adds to an item's fused score.
inline double rrf_term(std::size_t rank) { return 1.0 / ((static_cast<double>(rank) + RRF_K) + 1.0); }

// A key whose signed integer order is the IEEE 754 total order of doubles.
std::int64_t total_order_key(double value);

// One entry of the vector ranking: the candidate's position in the candidate
// list and its similarity.
struct VectorEntry {
    std::size_t candidate;
    double similarity;
};

// The first `depth` entries of the stable sort by similarity, highest first in
// total order, ties in candidate order; the rest is never sorted.
std::vector<VectorEntry> top_vector_entries(std::vector<VectorEntry> entries, std::size_t depth);

// Orders hits by score, highest first in total order, equal scores by id in byte order.
void sort_hits(std::vector<SearchHit>& hits);

// The number of hits kept for a requested limit: 0 counts as 1, at most MAX_HITS.
inline std::size_t hit_count_for_limit(std::size_t limit) {
    if (limit == 0) return 1;
    return limit < MAX_HITS ? limit : MAX_HITS;
}

}  // namespace tavrinel
