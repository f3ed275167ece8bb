// One pass for several queries gives each query exactly the similarities of
// the scalar loop, whatever the number of queries and candidates, for values
// that overflow, underflow or are not numbers.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>
#include <vector>

#include "store/batch_scoring.hpp"
#include "store/extracted.hpp"
#include "store/vector_scoring.hpp"

namespace tavrinel {
namespace {

// score_vectors_batch must give each query, bit for bit, what score_vectors_batch_scalar gives,
// for one to six queries over 37 candidates with unusual values planted among them.
TEST(BatchScoring, EveryQueryGetsTheScalarLoopsBits) {
    // A fixed seed makes every run use the same vectors.
    std::mt19937 rng(4);
    std::normal_distribution<float> normal(0.0f, 0.036f);
    const std::size_t count = 37;  // neither a multiple of 8 nor of 16
    std::vector<float> vectors(count * EMBEDDING_DIM);
    for (float& v : vectors) v = normal(rng);
    // Candidate 3 holds a NaN and candidate 9 an infinity. Candidate 20 is all 3e38, whose
    // products overflow float, and candidate 21 is all the smallest subnormal, whose products
    // underflow to zero.
    vectors[3 * EMBEDDING_DIM + 5] = std::numeric_limits<float>::quiet_NaN();
    vectors[9 * EMBEDDING_DIM + 1] = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) vectors[20 * EMBEDDING_DIM + i] = 3e38f;
    for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) vectors[21 * EMBEDDING_DIM + i] = 1e-45f;
    for (std::size_t queries = 1; queries <= 6; ++queries) {
        SCOPED_TRACE(std::to_string(queries) + " queries");
        std::vector<std::vector<float>> q(queries, std::vector<float>(EMBEDDING_DIM));
        for (auto& query : q)
            for (float& v : query) v = normal(rng);
        // From three queries on, the third is all 3.0, so its products with candidate 20 overflow
        // as well.
        if (queries > 2) std::fill(q[2].begin(), q[2].end(), 3.0f);
        std::vector<std::vector<float>> got(queries, std::vector<float>(count)), want = got;
        std::vector<const float*> qs;
        std::vector<float*> gs, ws;
        for (std::size_t k = 0; k < queries; ++k) {
            qs.push_back(q[k].data());
            gs.push_back(got[k].data());
            ws.push_back(want[k].data());
        }
        score_vectors_batch(qs.data(), queries, vectors.data(), count, gs.data());
        score_vectors_batch_scalar(qs.data(), queries, vectors.data(), count, ws.data());
        // Comparing bit patterns lets NaN match NaN and tells 0 from -0, which float equality
        // would not do.
        for (std::size_t k = 0; k < queries; ++k)
            for (std::size_t c = 0; c < count; ++c)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k][c]), std::bit_cast<std::uint32_t>(want[k][c]))
                    << "query " << k << ", candidate " << c;
    }
}

}  // namespace
}  // namespace tavrinel
