// Dot products of stored embeddings with a query, exactly as the search defines
// them: from -0, in index order, each product and each sum rounded to single
// precision. The SIMD kernels give every candidate its own lane, so each lane
// performs the scalar sequence of operations and the results are bit-identical.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tavrinel {

// `vectors` holds `count` embeddings of EMBEDDING_DIM values back to back;
// out[c] receives the similarity of embedding c with `query`.
void score_vectors_scalar(const float* query, const float* vectors, std::size_t count, float* out);

// The same through the fastest kernel this processor runs.
void score_vectors(const float* query, const float* vectors, std::size_t count, float* out);

// The kernel score_vectors uses here: "avx", "sse2" or "scalar".
std::string_view vector_scoring_kernel();

// Every kernel this processor can run, fastest first, ending with "scalar".
std::vector<std::string_view> available_vector_kernels();
// Scores through the named kernel (one of available_vector_kernels()); false
// when this processor cannot run it.
bool score_vectors_using(std::string_view kernel, const float* query, const float* vectors,
                         std::size_t count, float* out);

// One embedding's similarity, the reference every kernel agrees with.
float dot_product(std::span<const float> query, std::span<const float> vector);

}  // namespace tavrinel
