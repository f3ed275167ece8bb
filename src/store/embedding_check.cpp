/*
 * Checks a stored embedding: exactly EMBEDDING_DIM finite values whose single-precision length
 * lies within 0.01 of 1.
 */
#include "store/embedding_check.hpp"

#include <cmath>

#include "store/extracted.hpp"

namespace tavrinel {

float sum_of_squares(std::span<const float> vector) {
    float sum = -0.0f;
    for (float v : vector) {
        float square = v * v;
        sum = sum + square;
    }
    return sum;
}

Status check_embedding(std::span<const float> vector) {
    if (vector.size() != EMBEDDING_DIM) return Error(kInvalidEmbedding);
    for (float v : vector)
        if (!std::isfinite(v)) return Error(kInvalidEmbedding);
    float length = std::sqrt(sum_of_squares(vector));
    float deviation = std::fabs(length - 1.0f);
    // A length of 1.02 gives a deviation of 0.02 and is refused as not normalized, while 1.005
    // passes.
    if (deviation > 0.01f) return Error(kEmbeddingNotNormalized);
    return {};
}

}  // namespace tavrinel
