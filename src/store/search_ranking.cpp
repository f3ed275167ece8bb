/*
 * Prepares the keyword match text and orders the vector and fused rankings. Query words are quoted
 * one by one and joined with OR, and total_order_key turns each double into an integer so that
 * top_vector_entries and sort_hits compare scores with plain integer comparisons, placing NaN and
 * signed zeros in a fixed order.
 */
#include "store/search_ranking.hpp"

#include <algorithm>
#include <bit>

#include "common/unicode.hpp"

namespace tavrinel {

std::string quote_fts_token(std::string_view word) {
    std::string out;
    out.reserve(word.size() + 2);
    out.push_back('"');
    for (char c : word) {
        // An embedded quote is doubled, so the word a"b becomes "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::vector<std::string> fts_query_tokens(std::string_view query) {
    std::string text(query);
    // In UTF-8 a zero byte is always U+0000 itself.
    std::replace(text.begin(), text.end(), '\0', ' ');
    std::vector<std::string> tokens;
    for (std::string_view word : split_white_space(text)) {
        // Words past the 24th are dropped, not merged into the last token.
        if (tokens.size() == MAX_TOKENS) break;
        tokens.push_back(quote_fts_token(word));
    }
    return tokens;
}

std::string fts_match_text(const std::vector<std::string>& tokens) {
    std::string match;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) match += " OR ";
        match += tokens[i];
    }
    return match;
}

std::int64_t total_order_key(double value) {
    auto bits = std::bit_cast<std::int64_t>(value);
    // Negative values order backwards by their bits: flip all but the sign.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::vector<VectorEntry> top_vector_entries(std::vector<VectorEntry> entries, std::size_t depth) {
    struct Keyed {
        std::int64_t key;
        std::size_t position;
    };
    std::vector<Keyed> keyed(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keyed[i] = {total_order_key(entries[i].similarity), i};
    // Ties broken by position make this a strict order, so selecting the first
    // `depth` gives exactly the head of the stable sort.
    auto before = [](const Keyed& a, const Keyed& b) {
        return a.key != b.key ? a.key > b.key : a.position < b.position;
    };
    // A depth beyond the entry count returns every entry, still ordered.
    std::size_t n = std::min(depth, keyed.size());
    std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(n), keyed.end(), before);
    std::vector<VectorEntry> top;
    top.reserve(n);
    for (std::size_t i = 0; i < n; ++i) top.push_back(entries[keyed[i].position]);
    return top;
}

void sort_hits(std::vector<SearchHit>& hits) {
    std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
        std::int64_t ka = total_order_key(a.score), kb = total_order_key(b.score);
        if (ka != kb) return ka > kb;
        // The id tie-break makes the result independent of the input order even though std::sort
        // is not stable.
        return a.id < b.id;
    });
}

}  // namespace tavrinel
