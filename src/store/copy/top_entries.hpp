// Keeps the first `depth` entries of a ranking while entries stream in, in the
// order of the vector ranking: similarity highest first (IEEE 754 total order),
// equal similarities by position, the earlier first. Several of these, each fed
// a different part of the candidates, merge into exactly the head of the one
// stable sort over all of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/search_ranking.hpp"

namespace tavrinel {

struct RankedEntry {
    std::int64_t key;         // total_order_key of the similarity
    std::uint64_t position;   // the candidate's place in the candidates' order
    double similarity;
};

// True when `a` ranks before `b`.
inline bool ranks_before(const RankedEntry& a, const RankedEntry& b) {
    return a.key != b.key ? a.key > b.key : a.position < b.position;
}

class TopEntries {
public:
    explicit TopEntries(std::size_t depth = LIST_DEPTH) : depth_(depth) { heap_.reserve(depth); }

    void clear() { heap_.clear(); }

    void offer(double similarity, std::uint64_t position) {
        RankedEntry entry{total_order_key(similarity), position, similarity};
        if (heap_.size() < depth_) {
            heap_.push_back(entry);
            std::push_heap(heap_.begin(), heap_.end(), ranks_before);
            return;
        }
        // The heap's front is the entry that ranks last among those kept.
        if (depth_ == 0 || !ranks_before(entry, heap_.front())) return;
        std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
        heap_.back() = entry;
        std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }

    // The entries kept, in no particular order.
    const std::vector<RankedEntry>& entries() const { return heap_; }

private:
    std::size_t depth_;
    std::vector<RankedEntry> heap_;
};

// The first `depth` of all entries of `parts`, best first, into `out` (reused).
inline void merge_top_entries(const std::vector<TopEntries>& parts, std::size_t depth,
                              std::vector<RankedEntry>& out) {
    out.clear();
    for (const TopEntries& part : parts) out.insert(out.end(), part.entries().begin(), part.entries().end());
    std::size_t n = std::min(depth, out.size());
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), ranks_before);
    out.resize(n);
}

}  // namespace tavrinel
