/*
 * Scores several queries against one block of embeddings so they share a single read of it.
 * score_vectors_batch splits the queries into groups of at most kBatchQueries. Where AVX is
 * present at run time, a group of two to four goes to score_group_avx; every other case goes
 * through score_vectors one query at a time. score_group_avx transposes eight candidates so that
 * each register lane holds one candidate, and leaves any fewer than eight trailing candidates to
 * score_vectors.
 */
#include "store/batch_scoring.hpp"

#include "store/extracted.hpp"
#include "store/vector_scoring.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Left undefined elsewhere, the name reads as 0 in the #if tests and only the portable path is
// built.
#define TAVRINEL_X86 1
#endif

namespace tavrinel {

namespace {

constexpr std::size_t kDim = EMBEDDING_DIM;

#if TAVRINEL_X86

// An 8x8 transpose: on return, register j holds value j of each of the eight input rows, with lane
// k taken from row k.
__attribute__((target("avx"))) inline void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3, __m256& r4,
                                                      __m256& r5, __m256& r6, __m256& r7) {
    __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r0 = _mm256_permute2f128_ps(s0, s4, 0x20);
    r1 = _mm256_permute2f128_ps(s1, s5, 0x20);
    r2 = _mm256_permute2f128_ps(s2, s6, 0x20);
    r3 = _mm256_permute2f128_ps(s3, s7, 0x20);
    r4 = _mm256_permute2f128_ps(s0, s4, 0x31);
    r5 = _mm256_permute2f128_ps(s1, s5, 0x31);
    r6 = _mm256_permute2f128_ps(s2, s6, 0x31);
    r7 = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Value i+j of eight candidates (register vj) times query[i+j], j = 0..7, in
// that order: the scalar loop's sequence, one lane per candidate.
__attribute__((target("avx"))) inline __m256 accumulate8(__m256 acc, const float* q, __m256 v0, __m256 v1, __m256 v2,
                                                         __m256 v3, __m256 v4, __m256 v5, __m256 v6, __m256 v7) {
    // A separate multiply and add, not a fused one, rounds each product before it joins the sum.
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v0, _mm256_broadcast_ss(q + 0)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v1, _mm256_broadcast_ss(q + 1)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v2, _mm256_broadcast_ss(q + 2)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v3, _mm256_broadcast_ss(q + 3)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v4, _mm256_broadcast_ss(q + 4)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v5, _mm256_broadcast_ss(q + 5)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v6, _mm256_broadcast_ss(q + 6)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(v7, _mm256_broadcast_ss(q + 7)));
    return acc;
}

// Eight candidates at a time, transposed once and multiplied by every query:
// the queries' independent sums overlap one another's latency.
template <std::size_t Q>
__attribute__((target("avx"))) void score_group_avx(const float* const* queries, const float* vectors,
                                                    std::size_t count, float* const* out) {
    std::size_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const float* g = vectors + c * kDim;
        __m256 acc[Q];
        // Starting from -0 rather than +0 keeps a sum whose every product is -0 at -0, as the
        // scalar loop gives.
        for (std::size_t q = 0; q < Q; ++q) acc[q] = _mm256_set1_ps(-0.0f);
        // There is no tail step: the loop relies on kDim being a multiple of 8.
        for (std::size_t i = 0; i < kDim; i += 8) {
            __m256 a0 = _mm256_loadu_ps(g + 0 * kDim + i), a1 = _mm256_loadu_ps(g + 1 * kDim + i);
            __m256 a2 = _mm256_loadu_ps(g + 2 * kDim + i), a3 = _mm256_loadu_ps(g + 3 * kDim + i);
            __m256 a4 = _mm256_loadu_ps(g + 4 * kDim + i), a5 = _mm256_loadu_ps(g + 5 * kDim + i);
            __m256 a6 = _mm256_loadu_ps(g + 6 * kDim + i), a7 = _mm256_loadu_ps(g + 7 * kDim + i);
            transpose8(a0, a1, a2, a3, a4, a5, a6, a7);
            for (std::size_t q = 0; q < Q; ++q) acc[q] = accumulate8(acc[q], queries[q] + i, a0, a1, a2, a3, a4, a5, a6, a7);
        }
        // Lane k of acc[q] is candidate c + k, stored straight into out[q].
        for (std::size_t q = 0; q < Q; ++q) _mm256_storeu_ps(out[q] + c, acc[q]);
    }
    // Zero to seven candidates remain here; when count is below eight, this line scores the whole
    // block.
    for (std::size_t q = 0; q < Q; ++q) score_vectors(queries[q], vectors + c * kDim, count - c, out[q] + c);
}

bool have_avx() {
    // Probed once; the static's initialisation is thread-safe.
    static const bool avx = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx") != 0;
    }();
    return avx;
}

#endif

}  // namespace

void score_vectors_batch_scalar(const float* const* queries, std::size_t query_count, const float* vectors,
                                std::size_t count, float* const* out) {
    for (std::size_t q = 0; q < query_count; ++q) score_vectors_scalar(queries[q], vectors, count, out[q]);
}

void score_vectors_batch(const float* const* queries, std::size_t query_count, const float* vectors,
                         std::size_t count, float* const* out) {
    // Example: ten queries form groups of 4, 4 and 2.
    for (std::size_t first = 0; first < query_count; first += kBatchQueries) {
        const std::size_t n = query_count - first < kBatchQueries ? query_count - first : kBatchQueries;
#if TAVRINEL_X86
        // A lone query skips the grouped kernel and takes the loop below.
        if (have_avx() && n > 1) {
            switch (n) {
                case 2: score_group_avx<2>(queries + first, vectors, count, out + first); continue;
                case 3: score_group_avx<3>(queries + first, vectors, count, out + first); continue;
                // continue inside the switch moves on to the next group and skips the loop below;
                // default is reached only with n equal to 4 while kBatchQueries is 4.
                default: score_group_avx<4>(queries + first, vectors, count, out + first); continue;
            }
        }
#endif
        for (std::size_t q = first; q < first + n; ++q) score_vectors(queries[q], vectors, count, out[q]);
    }
}

}  // namespace tavrinel
