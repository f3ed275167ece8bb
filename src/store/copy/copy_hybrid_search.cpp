#include "store/copy/copy_hybrid_search.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "store/copy/keyword_phrases.hpp"
#include "store/copy/keyword_ranking.hpp"
#include "store/extracted.hpp"
#include "store/search_ranking.hpp"
#include "store/vector_scoring.hpp"

namespace tavrinel {

namespace {

std::uint64_t position_of(std::size_t block, std::size_t item) {
    return (static_cast<std::uint64_t>(block) << 32) | static_cast<std::uint64_t>(item);
}

}  // namespace

// One search's vector ranking: every thread (and then the caller) claims
// chunks in turn and keeps its own first LIST_DEPTH entries.
class CopyHybridSearch::Round final : public ScoringPool::Round {
public:
    Round(CopyHybridSearch& search, const SearchCopy& copy, const float* query, std::optional<std::uint32_t> kind)
        : search_(search), copy_(copy), query_(query), kind_(kind) {}

    void run(std::size_t worker) override { work(worker); }

    void work(std::size_t slot) {
        TopEntries& top = search_.tops_[slot];
        float* scores = search_.scores_[slot].data();
        const auto& blocks = copy_.blocks();
        while (true) {
            std::size_t c = next_.fetch_add(1, std::memory_order_relaxed);
            if (c >= search_.chunks_.size()) return;
            const Chunk& chunk = search_.chunks_[c];
            const EvidenceBlock& block = *blocks[chunk.block];
            const std::size_t count = chunk.end - chunk.begin;
            score_vectors(query_, block.vector(chunk.begin), count, scores);
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t item = block.vector_items[chunk.begin + i];
                if (kind_ && block.kinds[item] != *kind_) continue;
                top.offer(static_cast<double>(scores[i]), position_of(chunk.block, item));
            }
        }
    }

private:
    CopyHybridSearch& search_;
    const SearchCopy& copy_;
    const float* query_;
    std::optional<std::uint32_t> kind_;
    std::atomic<std::size_t> next_{0};
};

CopyHybridSearch::CopyHybridSearch(std::size_t threads) : pool_(threads) {
    tops_.resize(threads + 1);
    scores_.assign(threads + 1, std::vector<float>(kChunkVectors));
}

Result<std::optional<CopyHybridSearch::Outcome>> CopyHybridSearch::rank(Connection& conn, SearchCopy& copy,
                                                           const HybridQuery& q,
                                                           const std::vector<std::string>& tokens) {
    // The filters, as the copy knows them: a source or kind it does not hold
    // leaves no candidate at all.
    const CopiedSource* source = nullptr;
    std::optional<std::uint32_t> kind;
    bool none = false;
    if (*q.source_id) {
        source = copy.source(**q.source_id);
        none = source == nullptr;
    }
    if (*q.kind) {
        kind = copy.kind_index(**q.kind);
        none = none || !kind;
    }

    // The candidates: the blocks of ready sources within the source filter.
    chunks_.clear();
    if (!none) {
        const auto& blocks = copy.blocks();
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const EvidenceBlock& block = *blocks[b];
            if (block.source->state != SourceState::Ready || (source != nullptr && block.source != source)) continue;
            if (block.unreadable != 0 || !block.source->title_readable)
                return std::optional<Outcome>(Outcome::NeedsReference);
            if (q.vector == nullptr) continue;
            for (std::size_t begin = 0; begin < block.vector_items.size(); begin += kChunkVectors) {
                std::size_t end = std::min(block.vector_items.size(), begin + kChunkVectors);
                chunks_.push_back({static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(begin),
                                   static_cast<std::uint32_t>(end)});
            }
        }
    }

    for (TopEntries& top : tops_) top.clear();
    kept_.clear();
    {
        // The vector ranking scores on the pool while the keyword statement
        // runs here; the guard waits for the pool on every way out.
        Round round(*this, copy, q.vector != nullptr ? q.vector->data() : nullptr, kind);
        std::optional<RoundGuard> scoring;
        if (!chunks_.empty()) scoring.emplace(pool_, round);
        if (!tokens.empty() && !none) TVL_TRY_VOID(keyword_ranking(conn, tokens, copy, source, kind));
        if (scoring) {
            round.work(pool_.threads());
            scoring->finish();
        }
    }

    // Vector term first, added to positive zero; then the keyword term.
    merge_top_entries(tops_, LIST_DEPTH, merged_);
    return std::optional<Outcome>();
}

Result<CopyHybridSearch::Outcome> CopyHybridSearch::run(Connection& conn, SearchCopy& copy, const HybridQuery& q,
                                            std::vector<SearchHit>& hits) {
    hits.clear();
    const std::vector<std::string> tokens = fts_query_tokens(q.query);
    // A keyword table the copy does not follow is left to the SQL search; and
    // that search reads every matching keyword row's id, which fails it when
    // one is not text.
    if (!tokens.empty() && (!copy.keywords_usable() || copy.keywords().ids_unreadable()))
        return Outcome::NeedsReference;
    while (true) {
        TVL_TRY(std::optional<Outcome> early, rank(conn, copy, q, tokens));
        if (early) return *early;
        // The sources of the candidates whose status another connection may
        // have changed are read again; when one has changed (it failed, or was
        // deleted), the rankings start over without it.
        stale_.clear();
        auto note = [&](const CopiedSource* source) {
            if (!copy.checked(*source) && std::find(stale_.begin(), stale_.end(), source) == stale_.end())
                stale_.push_back(source);
        };
        const auto& blocks = copy.blocks();
        for (const RankedEntry& e : merged_) note(blocks[e.position >> 32]->source);
        for (const ItemRef& item : kept_) note(item.block->source);
        if (stale_.empty()) break;
        TVL_TRY(bool changed, copy.check_sources(conn, stale_));
        if (!changed) break;
    }

    fused_.clear();
    const auto& blocks = copy.blocks();
    for (std::size_t rank = 0; rank < merged_.size(); ++rank) {
        const RankedEntry& e = merged_[rank];
        ItemRef item{blocks[e.position >> 32].get(), static_cast<std::uint32_t>(e.position & 0xFFFFFFFFu)};
        fused_.push_back({item, 0.0 + rrf_term(rank), e.similarity});
    }
    for (std::size_t rank = 0; rank < kept_.size(); ++rank) {
        auto found = std::find_if(fused_.begin(), fused_.end(), [&](const Fused& f) { return f.item == kept_[rank]; });
        if (found != fused_.end()) {
            found->score += rrf_term(rank);
        } else {
            fused_.push_back({kept_[rank], 0.0 + rrf_term(rank), std::nullopt});
        }
    }

    // sort_hits' order over the fused entries, then only the hits kept are read.
    std::sort(fused_.begin(), fused_.end(), [](const Fused& a, const Fused& b) {
        std::int64_t ka = total_order_key(a.score), kb = total_order_key(b.score);
        if (ka != kb) return ka > kb;
        return a.item.block->id(a.item.item) < b.item.block->id(b.item.item);
    });
    const std::size_t keep = std::min(hit_count_for_limit(q.limit), fused_.size());
    if (keep == 0) return Outcome::Answered;
    std::string sql(EVIDENCE_SELECT);
    sql += " WHERE e.id=? AND s.status='ready'";
    auto stmt = conn.prepare(sql);
    if (!stmt.ok()) return Outcome::NeedsReference;
    hits.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
        const Fused& f = fused_[i];
        if (!stmt->reset().ok() || !stmt->bind_text(1, f.item.block->id(f.item.item)).ok())
            return Outcome::NeedsReference;
        if (!stmt->step_row().ok()) return Outcome::CopyOutOfStep;
        auto row = evidence_from_row(*stmt);
        if (!row.ok()) return Outcome::NeedsReference;
        SearchHit hit = std::move(row).value();
        hit.score = f.score;
        hit.cosine = f.cosine;
        hits.push_back(std::move(hit));
    }
    return Outcome::Answered;
}

Status CopyHybridSearch::keyword_ranking(Connection& conn, const std::vector<std::string>& tokens, SearchCopy& copy,
                                         const CopiedSource* source, std::optional<std::uint32_t> kind) {
    KeywordCopy& keywords = copy.keywords();
    const KeywordIndex& index = keywords.index();
    if (index.docs() == 0) return {};
    // Within one source, only its stretch of the table; with none, it has no
    // keyword match at all.
    DocNo from = 0, to = index.docs() - 1;
    if (source != nullptr) {
        std::optional<KeywordSpan> span = keywords.span(source);
        if (!span) return {};
        from = index.first_doc_from(span->first);
        DocNo past = span->last == std::numeric_limits<std::int64_t>::max() ? index.docs()
                                                                           : index.first_doc_from(span->last + 1);
        if (past <= from) return {};
        to = past - 1;
    }
    TVL_TRY(std::vector<KeywordPhrase> phrases, keyword_phrases(conn, keywords.index(), keywords.tokenizer(), tokens));
    // Rows outside the candidates take no rank, as the SQL search skips them.
    auto keep = [&](DocNo doc) {
        std::optional<ItemRef> item = keywords.item_of(doc);
        if (!item) return false;
        const EvidenceBlock& block = *item->block;
        if (block.source->state != SourceState::Ready) return false;
        if (source != nullptr && block.source != source) return false;
        return !kind || block.kinds[item->item] == *kind;
    };
    top_keyword_rows(index, phrases, LIST_DEPTH, from, to, keep, keyword_hits_);
    for (const KeywordHit& hit : keyword_hits_) kept_.push_back(*keywords.item_of(hit.doc));
    return {};
}

}  // namespace tavrinel
