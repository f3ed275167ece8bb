/*
 * Computes the dot product of a query with each of `count` embeddings stored back to back, through
 * one of three kernels: AVX, SSE2 (x86 builds only) or scalar. dispatch() picks the kernel once,
 * on first use, and caches it. score_vectors always goes through that choice, while
 * score_vectors_using lets a caller name a kernel. Each SIMD kernel works on blocks of candidates
 * and passes what is left over to the next narrower kernel. For example, AVX takes blocks of 16,
 * then at most one block of 8, and SSE2 takes blocks of 4 before dot_768 scores the last few.
 */
#include "store/vector_scoring.hpp"

#include "store/extracted.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRINEL_X86 1
#endif

namespace tavrinel {

namespace {

constexpr std::size_t kDim = EMBEDDING_DIM;

float dot_768(const float* query, const float* vector) {
    // Starting from -0 rather than +0 makes the start a true additive identity. If every product
    // is -0 the result is -0, whereas starting from +0 would give +0. The SIMD accumulators start
    // from -0 for the same reason.
    float sum = -0.0f;
    for (std::size_t i = 0; i < kDim; ++i) {
        float product = vector[i] * query[i];
        sum = sum + product;
    }
    return sum;
}

#if TAVRINEL_X86

// Both SIMD inner loops step i by 4 or 8 with no remainder loop, so a dimension that is not a
// multiple of 8 would read past the end of each embedding.
static_assert(kDim % 8 == 0);

// Four candidates at once: a 4x4 transpose turns four runs of four values (one
// run per candidate) into four registers holding value i+j of every candidate.
void score_sse2(const float* query, const float* vectors, std::size_t count, float* out) {
    std::size_t c = 0;
    // The test is written as c + 4 <= count so the unsigned count never underflows. With count =
    // 10, blocks start at c = 0 and c = 4, and candidates 8 and 9 go to the scalar tail.
    for (; c + 4 <= count; c += 4) {
        const float* r0 = vectors + (c + 0) * kDim;
        const float* r1 = vectors + (c + 1) * kDim;
        const float* r2 = vectors + (c + 2) * kDim;
        const float* r3 = vectors + (c + 3) * kDim;
        __m128 acc = _mm_set1_ps(-0.0f);
        for (std::size_t i = 0; i < kDim; i += 4) {
            __m128 a = _mm_loadu_ps(r0 + i), b = _mm_loadu_ps(r1 + i);
            __m128 d = _mm_loadu_ps(r2 + i), e = _mm_loadu_ps(r3 + i);
            // After the transpose, a holds value i of r0..r3, b holds value i+1, and so on. Lane k
            // of acc therefore adds candidate c+k's products in index order, as dot_768 does.
            _MM_TRANSPOSE4_PS(a, b, d, e);
            acc = _mm_add_ps(acc, _mm_mul_ps(a, _mm_set1_ps(query[i + 0])));
            acc = _mm_add_ps(acc, _mm_mul_ps(b, _mm_set1_ps(query[i + 1])));
            acc = _mm_add_ps(acc, _mm_mul_ps(d, _mm_set1_ps(query[i + 2])));
            acc = _mm_add_ps(acc, _mm_mul_ps(e, _mm_set1_ps(query[i + 3])));
        }
        _mm_storeu_ps(out + c, acc);
    }
    // The remaining 0 to 3 candidates are scored one at a time.
    for (; c < count; ++c) out[c] = dot_768(query, vectors + c * kDim);
}

// 8x8 transpose of single-precision values held in eight AVX registers.
__attribute__((target("avx"))) inline void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3,
                                                      __m256& r4, __m256& r5, __m256& r6, __m256& r7) {
    // The unpacks interleave pairs of rows within each 128-bit half. The shuffles then gather
    // four-value columns per half, and permute2f128 joins the low halves (0x20) or the high halves
    // (0x31). As a result, register j ends up holding value j of every input row.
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

// Adds value i+j of eight candidates (register vj) times query[i+j], j = 0..7,
// in that order: the same sequence the scalar loop performs per candidate.
__attribute__((target("avx"))) inline __m256 accumulate8(__m256 acc, const float* q, __m256 v0, __m256 v1,
                                                         __m256 v2, __m256 v3, __m256 v4, __m256 v5,
                                                         __m256 v6, __m256 v7) {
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

// Sixteen candidates per pass in two independent groups of eight, so that one
// group's additions overlap the other's latency.
__attribute__((target("avx"))) void score_avx(const float* query, const float* vectors, std::size_t count,
                                              float* out) {
    std::size_t c = 0;
    // With count = 29, this loop scores 0..15, the 8-wide loop scores 16..23, and score_sse2
    // scores 24..27 plus 28 on its own.
    for (; c + 16 <= count; c += 16) {
        const float* g = vectors + c * kDim;
        __m256 acc_a = _mm256_set1_ps(-0.0f), acc_b = _mm256_set1_ps(-0.0f);
        for (std::size_t i = 0; i < kDim; i += 8) {
            __m256 a0 = _mm256_loadu_ps(g + 0 * kDim + i), a1 = _mm256_loadu_ps(g + 1 * kDim + i);
            __m256 a2 = _mm256_loadu_ps(g + 2 * kDim + i), a3 = _mm256_loadu_ps(g + 3 * kDim + i);
            __m256 a4 = _mm256_loadu_ps(g + 4 * kDim + i), a5 = _mm256_loadu_ps(g + 5 * kDim + i);
            __m256 a6 = _mm256_loadu_ps(g + 6 * kDim + i), a7 = _mm256_loadu_ps(g + 7 * kDim + i);
            __m256 b0 = _mm256_loadu_ps(g + 8 * kDim + i), b1 = _mm256_loadu_ps(g + 9 * kDim + i);
            __m256 b2 = _mm256_loadu_ps(g + 10 * kDim + i), b3 = _mm256_loadu_ps(g + 11 * kDim + i);
            __m256 b4 = _mm256_loadu_ps(g + 12 * kDim + i), b5 = _mm256_loadu_ps(g + 13 * kDim + i);
            __m256 b6 = _mm256_loadu_ps(g + 14 * kDim + i), b7 = _mm256_loadu_ps(g + 15 * kDim + i);
            // The two groups are transposed and accumulated separately, so acc_a and acc_b carry
            // no dependency on each other.
            transpose8(a0, a1, a2, a3, a4, a5, a6, a7);
            transpose8(b0, b1, b2, b3, b4, b5, b6, b7);
            acc_a = accumulate8(acc_a, query + i, a0, a1, a2, a3, a4, a5, a6, a7);
            acc_b = accumulate8(acc_b, query + i, b0, b1, b2, b3, b4, b5, b6, b7);
        }
        _mm256_storeu_ps(out + c, acc_a);
        _mm256_storeu_ps(out + c + 8, acc_b);
    }
    // After the 16-wide loop fewer than 16 candidates remain, so this loop runs at most once.
    for (; c + 8 <= count; c += 8) {
        const float* g = vectors + c * kDim;
        __m256 acc = _mm256_set1_ps(-0.0f);
        for (std::size_t i = 0; i < kDim; i += 8) {
            __m256 a0 = _mm256_loadu_ps(g + 0 * kDim + i), a1 = _mm256_loadu_ps(g + 1 * kDim + i);
            __m256 a2 = _mm256_loadu_ps(g + 2 * kDim + i), a3 = _mm256_loadu_ps(g + 3 * kDim + i);
            __m256 a4 = _mm256_loadu_ps(g + 4 * kDim + i), a5 = _mm256_loadu_ps(g + 5 * kDim + i);
            __m256 a6 = _mm256_loadu_ps(g + 6 * kDim + i), a7 = _mm256_loadu_ps(g + 7 * kDim + i);
            transpose8(a0, a1, a2, a3, a4, a5, a6, a7);
            acc = accumulate8(acc, query + i, a0, a1, a2, a3, a4, a5, a6, a7);
        }
        _mm256_storeu_ps(out + c, acc);
    }
    // c never exceeds count here, so count - c is the tail size, from 0 to 7.
    score_sse2(query, vectors + c * kDim, count - c, out + c);
}

using Kernel = void (*)(const float*, const float*, std::size_t, float*);

// Pairs the kernel with the name that vector_scoring_kernel reports and that
// available_vector_kernels and score_vectors_using compare against.
struct Dispatch {
    Kernel kernel;
    std::string_view name;
};

Dispatch choose_kernel() {
    __builtin_cpu_init();
    // AVX is taken only when the processor reports it; otherwise SSE2 is used without any check.
    if (__builtin_cpu_supports("avx")) return {score_avx, "avx"};
    return {score_sse2, "sse2"};
}

#else

struct Dispatch {
    void (*kernel)(const float*, const float*, std::size_t, float*);
    std::string_view name;
};

// Builds for other processors have only the scalar kernel.
Dispatch choose_kernel() { return {score_vectors_scalar, "scalar"}; }

#endif

// The function-local static is initialised once, even under concurrent first calls.
const Dispatch& dispatch() {
    // Chosen once; the processor does not change while the process runs.
    static const Dispatch chosen = choose_kernel();
    return chosen;
}

}  // namespace

void score_vectors_scalar(const float* query, const float* vectors, std::size_t count, float* out) {
    for (std::size_t c = 0; c < count; ++c) out[c] = dot_768(query, vectors + c * kDim);
}

void score_vectors(const float* query, const float* vectors, std::size_t count, float* out) {
    dispatch().kernel(query, vectors, count, out);
}

std::string_view vector_scoring_kernel() { return dispatch().name; }

std::vector<std::string_view> available_vector_kernels() {
    std::vector<std::string_view> kernels;
#if TAVRINEL_X86
    // AVX is listed only when dispatch chose it, which happens only when the processor reports
    // AVX. The list stays fastest first.
    if (dispatch().name == "avx") kernels.push_back("avx");
    kernels.push_back("sse2");
#endif
    kernels.push_back("scalar");
    return kernels;
}

bool score_vectors_using(std::string_view kernel, const float* query, const float* vectors,
                         std::size_t count, float* out) {
    if (kernel == "scalar") {
        score_vectors_scalar(query, vectors, count, out);
        return true;
    }
#if TAVRINEL_X86
    if (kernel == "sse2") {
        score_sse2(query, vectors, count, out);
        return true;
    }
    // The name check keeps score_avx, compiled for AVX, from running on a processor that lacks it.
    if (kernel == "avx" && dispatch().name == "avx") {
        score_avx(query, vectors, count, out);
        return true;
    }
#endif
    // This covers unknown names and AVX without support; out is then left untouched.
    return false;
}

float dot_product(std::span<const float> query, std::span<const float> vector) {
    float sum = -0.0f;
    // The loop stops at the shorter span, so extra values are ignored. An empty span gives -0.
    for (std::size_t i = 0; i < query.size() && i < vector.size(); ++i) {
        float product = vector[i] * query[i];
        sum = sum + product;
    }
    return sum;
}

}  // namespace tavrinel
