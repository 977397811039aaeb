// AVX2 versions of the NTT and the NTT-domain products: eight coefficients per vector. Every
// function carries the avx2 target itself (no file-wide flag), so nothing compiled here can
// leak AVX2 instructions into code that runs on processors without it.
//
// The arithmetic is the portable code's, step for step: the same Montgomery reductions with
// the same representatives. The last three layers of each transform pair coefficients inside
// one vector; they are regrouped (lanes from two vectors) so the butterflies stay vertical.

#include <immintrin.h>

#include "core/algo/mldsa/field.hpp"
#include "core/algo/mldsa/poly_kernels.hpp"
#include "core/algo/mldsa/zetas.hpp"

#define DRELM_AVX2 __attribute__((target("avx2")))
#define DRELM_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace drelm::core::algo::mldsa::avx2 {
namespace {

using Vector = __m256i;

DRELM_AVX2_INLINE Vector load(const std::int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
DRELM_AVX2_INLINE void store(std::int32_t* p, Vector v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// montgomery_reduce(a * b) lane by lane, given b_qinv = b * q^-1 mod 2^32. The low halves of
// a * b and t * q agree by the choice of t, so the result is the difference of the high halves.
DRELM_AVX2_INLINE Vector montgomery_multiply(Vector a, Vector b, Vector b_qinv) {
    const Vector q = _mm256_set1_epi32(kQ);
    const Vector t = _mm256_mullo_epi32(a, b_qinv);
    const Vector ab_even = _mm256_mul_epi32(a, b);
    const Vector ab_odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    const Vector tq_even = _mm256_mul_epi32(t, q);
    const Vector tq_odd = _mm256_mul_epi32(_mm256_srli_epi64(t, 32), q);
    const Vector even = _mm256_srli_epi64(_mm256_sub_epi64(ab_even, tq_even), 32);
    const Vector odd = _mm256_sub_epi64(ab_odd, tq_odd);
    return _mm256_blend_epi32(even, odd, 0xAA);
}

DRELM_AVX2_INLINE Vector montgomery_multiply(Vector a, Vector b) {
    return montgomery_multiply(a, b, _mm256_mullo_epi32(b, _mm256_set1_epi32(kQInv)));
}

// Multipliers for the in-vector layers, in the lane order of the regrouped vectors, for the
// pair of vectors (2i, 2i + 1). `index(i, lane)` names the zeta of that lane.
struct LaneZetas {
    alignas(32) std::int32_t zeta[16][8];
    alignas(32) std::int32_t zeta_qinv[16][8];
};

template <typename Index>
constexpr LaneZetas make_lane_zetas(Index index, bool inverse) {
    LaneZetas t{};
    for (int i = 0; i < 16; ++i)
        for (int lane = 0; lane < 8; ++lane) {
            const std::int32_t z = inverse ? -kZetas[index(i, lane)] : kZetas[index(i, lane)];
            t.zeta[i][lane] = z;
            t.zeta_qinv[i][lane] = times_q_inverse(z);
        }
    return t;
}

// Blocks of 8 coefficients (len 4): X = low halves of both vectors, Y = high halves; lanes 0-3
// belong to block 2i, lanes 4-7 to block 2i + 1.
constexpr int len4_block(int i, int lane) { return 2 * i + lane / 4; }
// Blocks of 4 (len 2): X = 64-bit pairs 0 and 2 of each half; blocks 4i, 4i+2 | 4i+1, 4i+3.
constexpr int len2_block(int i, int lane) {
    constexpr int order[8] = {0, 0, 2, 2, 1, 1, 3, 3};
    return 4 * i + order[lane];
}
// Blocks of 2 (len 1): X = even coefficients; blocks 8i + {0, 1, 4, 5 | 2, 3, 6, 7}.
constexpr int len1_block(int i, int lane) {
    constexpr int order[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    return 8 * i + order[lane];
}

// The forward transform numbers the blocks of layer len from kN / (2 len); the inverse walks
// them backwards from the top.
constexpr LaneZetas kForward4 = make_lane_zetas([](int i, int l) { return 32 + len4_block(i, l); }, false);
constexpr LaneZetas kForward2 = make_lane_zetas([](int i, int l) { return 64 + len2_block(i, l); }, false);
constexpr LaneZetas kForward1 = make_lane_zetas([](int i, int l) { return 128 + len1_block(i, l); }, false);
constexpr LaneZetas kInverse4 = make_lane_zetas([](int i, int l) { return 63 - len4_block(i, l); }, true);
constexpr LaneZetas kInverse2 = make_lane_zetas([](int i, int l) { return 127 - len2_block(i, l); }, true);
constexpr LaneZetas kInverse1 = make_lane_zetas([](int i, int l) { return 255 - len1_block(i, l); }, true);

// Regrouping for each in-vector layer: split(a, b) gives the tops X and bottoms Y of the
// butterflies; join(x, y) undoes it.
struct Len4 {
    DRELM_AVX2_INLINE static void split(Vector a, Vector b, Vector& x, Vector& y) {
        x = _mm256_permute2x128_si256(a, b, 0x20);
        y = _mm256_permute2x128_si256(a, b, 0x31);
    }
    DRELM_AVX2_INLINE static void join(Vector x, Vector y, Vector& a, Vector& b) {
        a = _mm256_permute2x128_si256(x, y, 0x20);
        b = _mm256_permute2x128_si256(x, y, 0x31);
    }
};
struct Len2 {
    DRELM_AVX2_INLINE static void split(Vector a, Vector b, Vector& x, Vector& y) {
        x = _mm256_unpacklo_epi64(a, b);
        y = _mm256_unpackhi_epi64(a, b);
    }
    DRELM_AVX2_INLINE static void join(Vector x, Vector y, Vector& a, Vector& b) {
        a = _mm256_unpacklo_epi64(x, y);
        b = _mm256_unpackhi_epi64(x, y);
    }
};
struct Len1 {
    DRELM_AVX2_INLINE static void split(Vector a, Vector b, Vector& x, Vector& y) {
        const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
        x = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
        y = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    DRELM_AVX2_INLINE static void join(Vector x, Vector y, Vector& a, Vector& b) {
        a = _mm256_unpacklo_epi32(x, y);
        b = _mm256_unpackhi_epi32(x, y);
    }
};

// Cooley-Tukey butterfly: (x, y) -> (x + zeta y, x - zeta y).
DRELM_AVX2_INLINE void forward_butterfly(Vector& x, Vector& y, Vector z, Vector z_qinv) {
    const Vector t = montgomery_multiply(y, z, z_qinv);
    y = _mm256_sub_epi32(x, t);
    x = _mm256_add_epi32(x, t);
}

// Gentleman-Sande butterfly: (x, y) -> (x + y, zeta (x - y)), zeta already negated.
DRELM_AVX2_INLINE void inverse_butterfly(Vector& x, Vector& y, Vector z, Vector z_qinv) {
    const Vector difference = _mm256_sub_epi32(x, y);
    x = _mm256_add_epi32(x, y);
    y = montgomery_multiply(difference, z, z_qinv);
}

// The in-vector layers on vectors 2i and 2i + 1 (coefficients 16i to 16i + 15).
template <typename Layout, bool Inverse>
DRELM_AVX2_INLINE void in_vector_layer(std::int32_t* w, const LaneZetas& zetas) {
    for (int i = 0; i < 16; ++i) {
        Vector x, y, a, b;
        Layout::split(load(w + 16 * i), load(w + 16 * i + 8), x, y);
        const Vector z = load(zetas.zeta[i]), z_qinv = load(zetas.zeta_qinv[i]);
        if constexpr (Inverse) inverse_butterfly(x, y, z, z_qinv);
        else forward_butterfly(x, y, z, z_qinv);
        Layout::join(x, y, a, b);
        store(w + 16 * i, a);
        store(w + 16 * i + 8, b);
    }
}

// One butterfly between the vectors at coefficients `top` and `bottom`.
template <bool Inverse>
DRELM_AVX2_INLINE void butterfly(std::int32_t* top, std::int32_t* bottom, Vector z, Vector z_qinv) {
    Vector x = load(top), y = load(bottom);
    if constexpr (Inverse) inverse_butterfly(x, y, z, z_qinv);
    else forward_butterfly(x, y, z, z_qinv);
    store(top, x);
    store(bottom, y);
}

}  // namespace

// FIPS 204, Algorithm 41 (NTT), eight butterflies at a time. The transforms work on the caller's
// polynomial in place (as 32 vectors), so no copy of a secret polynomial is left on the stack.
DRELM_AVX2 void NTT(Poly& p) noexcept {
    std::int32_t* w = p.data();
    int m = 0;
    for (int len = 16; len >= 1; len >>= 1) {  // in vectors: 128 down to 8 coefficients
        for (int start = 0; start < 32; start += 2 * len) {
            ++m;
            const Vector z = _mm256_set1_epi32(kZetas[m]);
            const Vector z_qinv = _mm256_set1_epi32(times_q_inverse(kZetas[m]));
            for (int j = start; j < start + len; ++j)
                butterfly<false>(w + 8 * j, w + 8 * (j + len), z, z_qinv);
        }
    }
    in_vector_layer<Len4, false>(w, kForward4);
    in_vector_layer<Len2, false>(w, kForward2);
    in_vector_layer<Len1, false>(w, kForward1);
}

// FIPS 204, Algorithm 42 (NTT^-1), eight butterflies at a time.
DRELM_AVX2 void NTT_inverse(Poly& p) noexcept {
    std::int32_t* w = p.data();
    in_vector_layer<Len1, true>(w, kInverse1);
    in_vector_layer<Len2, true>(w, kInverse2);
    in_vector_layer<Len4, true>(w, kInverse4);
    int m = 32;
    for (int len = 1; len <= 16; len <<= 1) {  // in vectors: 8 up to 128 coefficients
        for (int start = 0; start < 32; start += 2 * len) {
            --m;
            const Vector z = _mm256_set1_epi32(-kZetas[m]);
            const Vector z_qinv = _mm256_set1_epi32(times_q_inverse(-kZetas[m]));
            for (int j = start; j < start + len; ++j)
                butterfly<true>(w + 8 * j, w + 8 * (j + len), z, z_qinv);
        }
    }
    const Vector scale = _mm256_set1_epi32(kInverseScale);
    const Vector scale_qinv = _mm256_set1_epi32(times_q_inverse(kInverseScale));
    for (int i = 0; i < kN; i += 8) store(w + i, montgomery_multiply(load(w + i), scale, scale_qinv));
}

// FIPS 204, Algorithm 45 (MultiplyNTT), eight coefficients at a time.
DRELM_AVX2 void MultiplyNTT(const Poly& a, const Poly& b, Poly& out) noexcept {
    for (int i = 0; i < kN; i += 8) store(&out[i], montgomery_multiply(load(&a[i]), load(&b[i])));
}

// Algorithms 45 (MultiplyNTT) and 44 (AddNTT) together: each product is reduced on its
// own and the sum of at most 8 of them (below 8q) reduced once more, to below 6283009 < q.
DRELM_AVX2 void MultiplyAccumulateNTT(const Poly* a, const Poly* b, int terms, Poly& out) noexcept {
    const Vector q = _mm256_set1_epi32(kQ);
    for (int i = 0; i < kN; i += 8) {
        Vector sum = montgomery_multiply(load(&a[0][i]), load(&b[0][i]));
        for (int j = 1; j < terms; ++j)
            sum = _mm256_add_epi32(sum, montgomery_multiply(load(&a[j][i]), load(&b[j][i])));
        // reduce32: sum - round(sum / 2^23) * q
        const Vector t = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << 22)), 23);
        store(&out[i], _mm256_sub_epi32(sum, _mm256_mullo_epi32(t, q)));
    }
}

}  // namespace drelm::core::algo::mldsa::avx2
