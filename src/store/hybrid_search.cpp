// Ranks the evidence of ready sources by the query's embedding (a brute-force
// scan) and by its words (FTS5, bm25), and fuses the two rankings by reciprocal rank.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "store/copy/copy_hybrid_search.hpp"
#include "store/search_ranking.hpp"
#include "store/store.hpp"
#include "store/transaction.hpp"
#include "store/vector_scoring.hpp"

namespace tavrinel {

namespace {

// Scores stored vectors while the candidates are read: each blob is copied once
// into a small cache-resident batch, and a full batch goes through the SIMD kernel.
class BatchScorer {
public:
    explicit BatchScorer(const std::vector<float>& query) : query_(query) {}

    void add(std::span<const std::uint8_t> blob, std::size_t candidate) {
        float* slot = batch_.data() + pending_ * EMBEDDING_DIM;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(slot, blob.data(), EMBEDDING_BLOB_BYTES);
        } else {
            for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) {
                std::uint32_t bits = 0;
                for (std::size_t b = 0; b < 4; ++b) bits |= std::uint32_t(blob[4 * i + b]) << (8 * b);
                slot[i] = std::bit_cast<float>(bits);
            }
        }
        candidates_[pending_++] = candidate;
        if (pending_ == kBatch) flush();
    }

    std::vector<VectorEntry> finish() {
        flush();
        return std::move(entries_);
    }

private:
    static constexpr std::size_t kBatch = 32;

    void flush() {
        std::array<float, kBatch> scores;
        score_vectors(query_.data(), batch_.data(), pending_, scores.data());
        for (std::size_t i = 0; i < pending_; ++i)
            entries_.push_back({candidates_[i], static_cast<double>(scores[i])});
        pending_ = 0;
    }

    const std::vector<float>& query_;
    std::vector<float> batch_ = std::vector<float>(kBatch * EMBEDDING_DIM);
    std::array<std::size_t, kBatch> candidates_{};
    std::size_t pending_ = 0;
    std::vector<VectorEntry> entries_;
};

// The search's working set: every candidate's columns, kept in one text arena
// rather than as a row of owned strings each, since only the few hits become
// full EvidenceRows.
class CandidateList {
public:
    // One candidate row: columns 0 to 8 read by the strict evidence reader.
    Status add(const Statement& row) {
        TVL_TRY(EvidenceView v, evidence_view_from_row(row));
        Entry e;
        e.id = keep(v.id);
        e.source_id = keep(v.source_id);
        e.title = keep(v.title);
        e.kind = keep(v.kind);
        e.text = keep(v.text);
        if (v.artifact) e.artifact = keep(*v.artifact);
        e.page = v.page;
        e.start = v.start;
        e.end = v.end;
        entries_.push_back(e);
        return {};
    }

    std::size_t size() const { return entries_.size(); }
    // Valid once every candidate is added (the arena no longer moves).
    std::string_view id(std::size_t i) const { return view(entries_[i].id); }

    EvidenceRow row(std::size_t i) const {
        const Entry& e = entries_[i];
        EvidenceRow r;
        r.id = view(e.id);
        r.source_id = view(e.source_id);
        r.title = view(e.title);
        r.kind = view(e.kind);
        r.text = view(e.text);
        r.page = e.page;
        r.start = e.start;
        r.end = e.end;
        if (e.artifact) r.artifact = std::string(view(*e.artifact));
        return r;
    }

private:
    struct Span {
        std::size_t offset = 0, size = 0;
    };
    struct Entry {
        Span id, source_id, title, kind, text;
        std::optional<Span> artifact;
        std::optional<std::int64_t> page;
        std::optional<double> start, end;
    };

    Span keep(std::string_view text) {
        Span s{arena_.size(), text.size()};
        arena_.append(text);
        return s;
    }
    std::string_view view(Span s) const { return std::string_view(arena_).substr(s.offset, s.size); }

    std::string arena_;
    std::vector<Entry> entries_;
};

std::string candidates_query() {
    std::string sql(EVIDENCE_SELECT);
    const std::string_view from = " FROM evidence";
    sql.replace(sql.find(from), from.size(), ", e.vector FROM evidence");
    sql += " WHERE s.status='ready' AND (?1 IS NULL OR e.source_id=?1) AND (?2 IS NULL OR e.kind=?2)";
    return sql;
}

bool valid_query_vector(const std::vector<float>& vector) {
    if (vector.size() != EMBEDDING_DIM) return false;
    for (float v : vector)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

Result<std::vector<SearchHit>> Store::hybrid_search(std::string_view query,
                                                    const std::optional<std::vector<float>>& vector,
                                                    const std::optional<std::string>& source_id,
                                                    const std::optional<std::string>& kind,
                                                    std::size_t limit) {
    if (vector && !valid_query_vector(*vector)) return Error("Invalid query vector");
    TVL_TRY(Session s, session(Session::Turn::AfterOthers));
    if (copy_) {
        HybridQuery q{query, vector ? &*vector : nullptr, &source_id, &kind, limit};
        std::optional<Result<std::vector<SearchHit>>> answered = search_copy_locked(s.conn(), q);
        if (answered) return std::move(*answered);
    }
    return reference_search(s.conn(), query, vector, source_id, kind, limit);
}

Result<std::vector<SearchHit>> Store::hybrid_search_reference(std::string_view query,
                                                              const std::optional<std::vector<float>>& vector,
                                                              const std::optional<std::string>& source_id,
                                                              const std::optional<std::string>& kind,
                                                              std::size_t limit) {
    if (vector && !valid_query_vector(*vector)) return Error("Invalid query vector");
    TVL_TRY(Session s, session(Session::Turn::AfterOthers));
    return reference_search(s.conn(), query, vector, source_id, kind, limit);
}

std::optional<Result<std::vector<SearchHit>>> Store::search_copy_locked(Connection& conn, const HybridQuery& q) {
    try {
        // One read transaction: the copy's catching up, the keyword statement
        // and the hits' rows all see the same committed state.
        auto tx = Transaction::begin_read(conn);
        if (!tx.ok()) return std::nullopt;
        if (!copy_->catch_up(conn).ok()) {
            drop_search_copy();
            return std::nullopt;
        }
        std::vector<SearchHit> hits;
        TVL_TRY(CopyHybridSearch::Outcome outcome, copy_hybrid_search_->run(conn, *copy_, q, hits));
        switch (outcome) {
            case CopyHybridSearch::Outcome::Answered:
                ++copy_answers_;
                (void)tx->commit();  // it only read: ending it cannot lose anything
                return Result<std::vector<SearchHit>>(std::move(hits));
            case CopyHybridSearch::Outcome::NeedsReference:
                return std::nullopt;
            case CopyHybridSearch::Outcome::CopyOutOfStep:
                drop_search_copy();
                return std::nullopt;
        }
    } catch (const std::bad_alloc&) {
        drop_search_copy();
    }
    return std::nullopt;
}

// The reference: every candidate row read from SQLite, under the lock, with no
// transaction.
Result<std::vector<SearchHit>> Store::reference_search(Connection& conn, std::string_view query,
                                                       const std::optional<std::vector<float>>& vector,
                                                       const std::optional<std::string>& source_id,
                                                       const std::optional<std::string>& kind, std::size_t limit) {
    // Candidates: every item of a ready source within the filters, with its vector
    // scored as it is read.
    CandidateList candidates;
    std::vector<VectorEntry> entries;
    {
        TVL_TRY(Statement stmt, conn.prepare(candidates_query()));
        TVL_TRY_VOID(stmt.bind_text(1, source_id));
        TVL_TRY_VOID(stmt.bind_text(2, kind));
        std::optional<BatchScorer> scorer;
        if (vector) scorer.emplace(*vector);
        while (true) {
            TVL_TRY(bool more, stmt.step());
            if (!more) break;
            TVL_TRY(std::span<const std::uint8_t> blob, stmt.column_blob(9));
            // Other lengths get no vector entry; keywords can still find them.
            if (scorer && blob.size() == EMBEDDING_BLOB_BYTES) scorer->add(blob, candidates.size());
            TVL_TRY_VOID(candidates.add(stmt));
        }
        if (scorer) entries = scorer->finish();
    }

    // Fused scores, per candidate; an absent entry has no score at all.
    std::vector<double> fused(candidates.size(), 0.0);
    std::vector<bool> scored(candidates.size(), false);
    std::vector<std::optional<double>> cosine(candidates.size());

    // Vector ranking: only its first LIST_DEPTH entries count.
    std::vector<VectorEntry> top = top_vector_entries(std::move(entries), LIST_DEPTH);
    for (std::size_t rank = 0; rank < top.size(); ++rank) {
        std::size_t c = top[rank].candidate;
        fused[c] += rrf_term(rank);
        scored[c] = true;
        cosine[c] = top[rank].similarity;
    }

    // Keyword ranking: matches outside the candidates take no rank.
    std::vector<std::string> tokens = fts_query_tokens(query);
    if (!tokens.empty()) {
        // Evidence id to candidate, for the keyword matches to find theirs.
        std::unordered_map<std::string_view, std::size_t> by_id;
        by_id.reserve(candidates.size());
        for (std::size_t i = 0; i < candidates.size(); ++i) by_id.emplace(candidates.id(i), i);

        std::string match = fts_match_text(tokens);
        TVL_TRY(Statement stmt,
                conn.prepare("SELECT id FROM evidence_fts WHERE evidence_fts MATCH ? ORDER BY bm25(evidence_fts)"));
        TVL_TRY_VOID(stmt.bind_text(1, std::string_view(match)));
        std::size_t kept = 0;
        while (true) {
            TVL_TRY(bool more, stmt.step());
            if (!more) break;
            TVL_TRY(std::string_view id, stmt.column_text_view(0));
            if (kept == LIST_DEPTH) continue;  // every id is still read, none counts
            auto found = by_id.find(id);
            if (found == by_id.end()) continue;
            fused[found->second] += rrf_term(kept++);
            scored[found->second] = true;
        }
    }

    // Every candidate with a fused score becomes a hit.
    std::vector<SearchHit> hits;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!scored[i]) continue;
        SearchHit hit = candidates.row(i);
        hit.score = fused[i];
        hit.cosine = cosine[i];
        hits.push_back(std::move(hit));
    }
    sort_hits(hits);
    std::size_t keep = hit_count_for_limit(limit);
    if (hits.size() > keep) hits.resize(keep);
    return hits;
}

}  // namespace tavrinel
