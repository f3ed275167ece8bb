// Ranks the evidence of ready sources by the query's embedding (a brute-force
// scan) and by its words (FTS5, bm25), and fuses the two rankings by reciprocal rank.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "store/search_ranking.hpp"
#include "store/store.hpp"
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
    TVL_TRY(Session s, session());

    // Candidates: every item of a ready source within the filters, with its vector
    // scored as it is read.
    std::vector<EvidenceRow> rows;
    std::vector<VectorEntry> entries;
    {
        TVL_TRY(Statement stmt, s.conn().prepare(candidates_query()));
        TVL_TRY_VOID(stmt.bind_text(1, source_id));
        TVL_TRY_VOID(stmt.bind_text(2, kind));
        std::optional<BatchScorer> scorer;
        if (vector) scorer.emplace(*vector);
        while (true) {
            TVL_TRY(bool more, stmt.step());
            if (!more) break;
            TVL_TRY(EvidenceRow row, evidence_from_row(stmt));
            TVL_TRY(std::span<const std::uint8_t> blob, stmt.column_blob(9));
            // Other lengths get no vector entry; keywords can still find them.
            if (scorer && blob.size() == EMBEDDING_BLOB_BYTES) scorer->add(blob, rows.size());
            rows.push_back(std::move(row));
        }
        if (scorer) entries = scorer->finish();
    }

    std::unordered_map<std::string_view, std::size_t> by_id;
    by_id.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) by_id.emplace(rows[i].id, i);

    // Fused scores, per candidate; an absent entry has no score at all.
    std::vector<double> fused(rows.size(), 0.0);
    std::vector<bool> scored(rows.size(), false);

    // Vector ranking: only its first LIST_DEPTH entries count.
    std::vector<VectorEntry> top = top_vector_entries(std::move(entries), LIST_DEPTH);
    for (std::size_t rank = 0; rank < top.size(); ++rank) {
        std::size_t c = top[rank].candidate;
        fused[c] += rrf_term(rank);
        scored[c] = true;
        rows[c].cosine = top[rank].similarity;
    }

    // Keyword ranking: matches outside the candidates take no rank.
    std::vector<std::string> tokens = fts_query_tokens(query);
    if (!tokens.empty()) {
        std::string match;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0) match += " OR ";
            match += tokens[i];
        }
        TVL_TRY(Statement stmt,
                s.conn().prepare("SELECT id FROM evidence_fts WHERE evidence_fts MATCH ? ORDER BY bm25(evidence_fts)"));
        TVL_TRY_VOID(stmt.bind_text(1, std::string_view(match)));
        std::size_t kept = 0;
        while (true) {
            TVL_TRY(bool more, stmt.step());
            if (!more) break;
            TVL_TRY(std::string id, stmt.column_text(0));
            if (kept == LIST_DEPTH) continue;  // every id is still read, none counts
            auto found = by_id.find(id);
            if (found == by_id.end()) continue;
            fused[found->second] += rrf_term(kept++);
            scored[found->second] = true;
        }
    }

    std::vector<SearchHit> hits;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!scored[i]) continue;
        rows[i].score = fused[i];
        hits.push_back(std::move(rows[i]));
    }
    sort_hits(hits);
    std::size_t keep = hit_count_for_limit(limit);
    if (hits.size() > keep) hits.resize(keep);
    return hits;
}

}  // namespace tavrinel
