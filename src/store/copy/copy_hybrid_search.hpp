// The hybrid search answered from the in-memory copy: the same two rankings and
// the same fusion as the SQL search, with the vector ranking scored from memory
// on the scoring pool while the keyword ranking is walked from the copy's
// keyword index on the calling thread, and only the hits' rows read from SQLite. Its buffers live from one search to
// the next.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "store/connection.hpp"
#include "store/copy/keyword_ranking.hpp"
#include "store/copy/scoring_pool.hpp"
#include "store/copy/search_copy.hpp"
#include "store/copy/top_entries.hpp"
#include "store/evidence_row.hpp"

namespace tavrinel {

struct HybridQuery {
    std::string_view query;
    const std::vector<float>* vector = nullptr;  // checked already: EMBEDDING_DIM finite values
    const std::optional<std::string>* source_id = nullptr;
    const std::optional<std::string>* kind = nullptr;
    std::size_t limit = 0;
};

class CopyHybridSearch {
public:
    explicit CopyHybridSearch(std::size_t threads);

    enum class Outcome {
        Answered,
        // A candidate's row would not read: the SQL search decides (it fails).
        NeedsReference,
        // The database lacks a hit the copy holds: the copy is out of step.
        CopyOutOfStep,
    };

    // Runs on `conn` under the store's lock, inside a read transaction in which
    // `copy` has caught up. Fills `hits` when the outcome is Answered. Reads
    // the status of the candidates' unchecked sources into `copy`.
    Result<Outcome> run(Connection& conn, SearchCopy& copy, const HybridQuery& q, std::vector<SearchHit>& hits);

    std::size_t threads() const { return pool_.threads(); }

    // The vector ranking's work is cut into chunks of this many vectors.
    static constexpr std::size_t kChunkVectors = 1024;

private:
    struct Chunk {
        std::uint32_t block;
        std::uint32_t begin;  // vector slots of the block
        std::uint32_t end;
    };
    struct Fused {
        ItemRef item;
        double score;
        std::optional<double> cosine;
    };
    class Round;

    // Both rankings into merged_ and kept_; an outcome when the copy cannot answer.
    Result<std::optional<Outcome>> rank(Connection& conn, SearchCopy& copy, const HybridQuery& q,
                                        const std::vector<std::string>& tokens);
    Status keyword_ranking(Connection& conn, const std::vector<std::string>& tokens, SearchCopy& copy,
                           const CopiedSource* source, std::optional<std::uint32_t> kind);

    ScoringPool pool_;
    std::vector<Chunk> chunks_;
    std::vector<TopEntries> tops_;            // one per pool thread, and the caller's last
    std::vector<std::vector<float>> scores_;  // the same
    std::vector<RankedEntry> merged_;
    std::vector<ItemRef> kept_;
    std::vector<KeywordHit> keyword_hits_;
    std::vector<Fused> fused_;
    std::vector<const CopiedSource*> stale_;
};

}  // namespace tavrinel
