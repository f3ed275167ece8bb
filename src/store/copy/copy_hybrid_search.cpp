#include "store/copy/copy_hybrid_search.hpp"

#include <algorithm>
#include <atomic>

#include "store/copy/keyword_row_filter.hpp"
#include "store/extracted.hpp"
#include "store/search_ranking.hpp"
#include "store/vector_scoring.hpp"

namespace tavrinel {

namespace {

// The keyword statement of the SQL search with a limit: FTS5 still computes
// every match's bm25, but sorts and returns only the first n.
constexpr const char* kKeywordQuery =
    "SELECT id FROM evidence_fts WHERE evidence_fts MATCH ?1 ORDER BY bm25(evidence_fts) LIMIT ?2";
// The same within one stretch of the keyword index (one source's rows): FTS5
// then reads and scores only the matches there. bm25 takes its row count and
// its per-word counts from the whole index whatever the rowid bounds, so each
// row scores what it scores in the whole search, and rows of equal score keep
// their rowid order in both.
constexpr const char* kKeywordQueryWithin =
    "SELECT id FROM evidence_fts WHERE evidence_fts MATCH ?1 AND rowid BETWEEN ?3 AND ?4 "
    "ORDER BY bm25(evidence_fts) LIMIT ?2";
// Both by rowid, for a copy that knows every keyword row's item: the sorter
// then holds no id, and no match's id is read from the index's content table,
// which is what a run without a limit otherwise spends most of its time on.
constexpr const char* kKeywordRowidQuery =
    "SELECT rowid FROM evidence_fts WHERE evidence_fts MATCH ?1 ORDER BY bm25(evidence_fts) LIMIT ?2";
constexpr const char* kKeywordRowidQueryWithin =
    "SELECT rowid FROM evidence_fts WHERE evidence_fts MATCH ?1 AND rowid BETWEEN ?3 AND ?4 "
    "ORDER BY bm25(evidence_fts) LIMIT ?2";
// Both with the kind tested in the statement, before the sorter (the rowid
// already tells the item): only the kind's rows are scored and sorted.
constexpr const char* kKeywordKindQuery =
    "SELECT rowid FROM evidence_fts WHERE evidence_fts MATCH ?1 AND tvl_candidate_row(rowid) "
    "ORDER BY bm25(evidence_fts) LIMIT ?2";
constexpr const char* kKeywordKindQueryWithin =
    "SELECT rowid FROM evidence_fts WHERE evidence_fts MATCH ?1 AND rowid BETWEEN ?3 AND ?4 "
    "AND tvl_candidate_row(rowid) ORDER BY bm25(evidence_fts) LIMIT ?2";
// The first limit: a little more than the ranking's depth, so that a few
// skipped ids do not force a second run.
constexpr std::int64_t kFirstKeywordLimit = 64;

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

Result<std::optional<CopyHybridSearch::Outcome>> CopyHybridSearch::rank(Connection& conn, const SearchCopy& copy,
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
    // The SQL search reads every matching keyword row's id, and one that is
    // not text fails it.
    if (!tokens.empty() && copy.keyword_ids_unreadable()) return Outcome::NeedsReference;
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

Status CopyHybridSearch::keyword_ranking(Connection& conn, const std::vector<std::string>& tokens, const SearchCopy& copy,
                                   const CopiedSource* source, std::optional<std::uint32_t> kind) {
    // Within one source, only its stretch of the keyword index; with none, it
    // has no keyword match at all.
    std::optional<KeywordSpan> span;
    if (source != nullptr) {
        span = copy.keyword_span(source);
        if (!span) return {};
    }
    const std::string match = fts_match_text(tokens);
    const bool by_rowid = copy.keyword_rows_mapped();
    const char* sql = by_rowid ? (span ? kKeywordRowidQueryWithin : kKeywordRowidQuery)
                               : (span ? kKeywordQueryWithin : kKeywordQuery);
    std::int64_t limit = kFirstKeywordLimit;
    // Outlives the statement that calls it.
    std::optional<KeywordRowFilter> kind_test;
    if (kind) {
        // The kind's share of the rows the statement looks at; with no item
        // of the kind among the candidates, no row can be kept at all.
        std::uint64_t looked_at = 0, of_kind = 0;
        for (const auto& block : copy.blocks()) {
            if (source != nullptr && block->source != source) continue;
            looked_at += block->size();
            if (block->source->state != SourceState::Ready) continue;
            of_kind += static_cast<std::uint64_t>(std::count(block->kinds.begin(), block->kinds.end(), *kind));
        }
        if (of_kind == 0) return {};
        if (by_rowid && 2 * of_kind < looked_at) {
            // Most matches are of other kinds: testing each match in the
            // statement keeps those out of bm25 and the sorter.
            kind_test.emplace(copy, source, *kind);
            TVL_TRY_VOID(kind_test->install(conn));
            sql = span ? kKeywordKindQueryWithin : kKeywordKindQuery;
        } else {
            // Most matches are of the kind (testing each one would cost more
            // than the few it keeps out), or the copy cannot tell a row's item
            // by its rowid: the kind is skipped here. Every run has FTS5 score
            // every match, so a second run costs what the whole search costs:
            // size the first by the kind's share, to hold twice the ranking's
            // depth of the kind's rows on average (fewer than the depth is
            // then very unlikely). Keeping more rows costs more sorting, so
            // not more than that.
            double wanted = 2.0 * static_cast<double>(LIST_DEPTH) * static_cast<double>(looked_at) /
                            static_cast<double>(of_kind);
            if (wanted >= static_cast<double>(looked_at)) {
                limit = -1;
            } else {
                limit = std::max(kFirstKeywordLimit, static_cast<std::int64_t>(wanted));
            }
        }
    }
    TVL_TRY(Statement stmt, conn.prepare(sql));
    while (true) {
        // Each run starts over: the order among equal bm25 values is SQLite's,
        // so a deeper run need not repeat a shorter one's order of ties.
        kept_.clear();
        TVL_TRY_VOID(stmt.reset());
        TVL_TRY_VOID(stmt.bind_text(1, std::string_view(match)));
        TVL_TRY_VOID(stmt.bind_int64(2, limit));
        if (span) {
            TVL_TRY_VOID(stmt.bind_int64(3, span->first));
            TVL_TRY_VOID(stmt.bind_int64(4, span->last));
        }
        std::int64_t returned = 0;
        while (kept_.size() < LIST_DEPTH) {
            TVL_TRY(bool more, stmt.step());
            if (!more) break;
            ++returned;
            std::optional<ItemRef> item;
            if (by_rowid) {
                TVL_TRY(std::int64_t rowid, stmt.column_int64(0));
                item = copy.find_keyword_row(rowid);
            } else {
                TVL_TRY(std::string_view id, stmt.column_text_view(0));
                item = copy.find(id);
            }
            // Rows outside the candidates take no rank.
            if (!item) continue;
            const EvidenceBlock& block = *item->block;
            if (block.source->state != SourceState::Ready) continue;
            if (source != nullptr && block.source != source) continue;
            if (kind && block.kinds[item->item] != *kind) continue;
            kept_.push_back(*item);
        }
        if (kept_.size() == LIST_DEPTH || limit < 0 || returned < limit) return {};
        // Deepen: by the share of ids kept so far, with room to spare; with
        // none kept, read every match.
        if (kept_.empty()) {
            limit = -1;
        } else {
            double wanted = static_cast<double>(limit) * static_cast<double>(LIST_DEPTH) /
                            static_cast<double>(kept_.size()) * 1.25;
            limit = std::max(limit * 2, static_cast<std::int64_t>(wanted));
        }
    }
}

}  // namespace tavrinel
