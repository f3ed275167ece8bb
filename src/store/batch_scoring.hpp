// The similarities of several queries with the same stored embeddings in one
// pass over them: the scan is bound by reading the vectors from memory, so
// searches that run together share one read of the vectors instead of each
// making its own. Each query's similarities are exactly those of
// score_vectors: per candidate from -0, in index order, every product and sum
// rounded to single precision.
#pragma once

#include <cstddef>

namespace tavrinel {

// Queries one pass takes at most; more are scored in groups of this many.
inline constexpr std::size_t kBatchQueries = 4;

// `vectors` holds `count` embeddings of EMBEDDING_DIM values back to back;
// out[q][c] receives the similarity of embedding c with queries[q].
void score_vectors_batch(const float* const* queries, std::size_t query_count, const float* vectors,
                         std::size_t count, float* const* out);

// The same through the scalar loop, the reference every kernel agrees with.
void score_vectors_batch_scalar(const float* const* queries, std::size_t query_count, const float* vectors,
                                std::size_t count, float* const* out);

}  // namespace tavrinel
