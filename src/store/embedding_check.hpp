// The checks every stored embedding passes, in exact single-precision arithmetic.
#pragma once

#include <span>

#include "common/error.hpp"

namespace tavrinel {

inline constexpr const char* kInvalidEmbedding = "Invalid embedding shape or values";
inline constexpr const char* kEmbeddingNotNormalized = "Embedding is not normalized";

// Sum of squares from -0 in index order, each product and sum rounded to single
// precision: another order or precision can decide vectors near the tolerance
// differently.
float sum_of_squares(std::span<const float> vector);

// 768 finite values of length 1 within 0.01.
Status check_embedding(std::span<const float> vector);

}  // namespace tavrinel
