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

// The same product for a multiplier broadcast to every lane, b_qinv = b * q^-1 mod 2^32 likewise.
// The odd lanes of b already hold b, so neither b nor b_qinv needs a shift, and t comes from the
// low halves of 64-bit products instead of the slower 32-bit multiply.
DRELM_AVX2_INLINE Vector montgomery_multiply_broadcast(Vector a, Vector b, Vector b_qinv) {
    const Vector q = _mm256_set1_epi32(kQ);
    const Vector a_odd = _mm256_srli_epi64(a, 32);
    const Vector ab_even = _mm256_mul_epi32(a, b);
    const Vector ab_odd = _mm256_mul_epi32(a_odd, b);
    const Vector tq_even = _mm256_mul_epi32(_mm256_mul_epi32(a, b_qinv), q);
    const Vector tq_odd = _mm256_mul_epi32(_mm256_mul_epi32(a_odd, b_qinv), q);
    const Vector even = _mm256_srli_epi64(_mm256_sub_epi64(ab_even, tq_even), 32);
    const Vector odd = _mm256_sub_epi64(ab_odd, tq_odd);
    return _mm256_blend_epi32(even, odd, 0xAA);
}

// montgomery_reduce of 64-bit values, the even lanes from `even` and the odd ones from `odd`.
DRELM_AVX2_INLINE Vector montgomery_reduce(Vector even, Vector odd) {
    const Vector q = _mm256_set1_epi32(kQ), q_inv = _mm256_set1_epi32(kQInv);
    const Vector tq_even = _mm256_mul_epi32(_mm256_mul_epi32(even, q_inv), q);
    const Vector tq_odd = _mm256_mul_epi32(_mm256_mul_epi32(odd, q_inv), q);
    const Vector r_even = _mm256_srli_epi64(_mm256_sub_epi64(even, tq_even), 32);
    const Vector r_odd = _mm256_sub_epi64(odd, tq_odd);
    return _mm256_blend_epi32(r_even, r_odd, 0xAA);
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

// Cooley-Tukey butterfly: (x, y) -> (x + zeta y, x - zeta y). `Broadcast`: one zeta in all lanes.
template <bool Broadcast = false>
DRELM_AVX2_INLINE void forward_butterfly(Vector& x, Vector& y, Vector z, Vector z_qinv) {
    const Vector t = Broadcast ? montgomery_multiply_broadcast(y, z, z_qinv) : montgomery_multiply(y, z, z_qinv);
    y = _mm256_sub_epi32(x, t);
    x = _mm256_add_epi32(x, t);
}

// Gentleman-Sande butterfly: (x, y) -> (x + y, zeta (x - y)), zeta already negated.
template <bool Broadcast = false>
DRELM_AVX2_INLINE void inverse_butterfly(Vector& x, Vector& y, Vector z, Vector z_qinv) {
    const Vector difference = _mm256_sub_epi32(x, y);
    x = _mm256_add_epi32(x, y);
    y = Broadcast ? montgomery_multiply_broadcast(difference, z, z_qinv) : montgomery_multiply(difference, z, z_qinv);
}

// One in-vector layer on the pair of vectors (a, b), the i-th pair of the polynomial.
template <typename Layout, bool Inverse>
DRELM_AVX2_INLINE void in_vector_layer(Vector& a, Vector& b, const LaneZetas& zetas, int i) {
    Vector x, y;
    Layout::split(a, b, x, y);
    const Vector z = load(zetas.zeta[i]), z_qinv = load(zetas.zeta_qinv[i]);
    if constexpr (Inverse) inverse_butterfly(x, y, z, z_qinv);
    else forward_butterfly(x, y, z, z_qinv);
    Layout::join(x, y, a, b);
}

// A butterfly between two vectors held in registers, with the broadcast multiplier zetas[m]
// (negated for the inverse).
template <bool Inverse>
DRELM_AVX2_INLINE void butterfly(Vector& x, Vector& y, int m) {
    const std::int32_t zeta = Inverse ? -kZetas[m] : kZetas[m];
    const Vector z = _mm256_set1_epi32(zeta), z_qinv = _mm256_set1_epi32(times_q_inverse(zeta));
    if constexpr (Inverse) inverse_butterfly<true>(x, y, z, z_qinv);
    else forward_butterfly<true>(x, y, z, z_qinv);
}

}  // namespace

// FIPS 204, Algorithm 41 (NTT), eight butterflies at a time, in two passes over the polynomial
// (32 vectors) instead of one per layer: the first runs the two widest layers on the vectors
// j, j + 8, j + 16, j + 24; the second the other six on each run of eight neighbouring vectors,
// all in registers. The butterflies and their order within a layer are those of the standard,
// so the values are the portable code's. The polynomial is transformed in place, so no copy of
// a secret one is left on the stack.
DRELM_AVX2 void NTT(Poly& p) noexcept {
    std::int32_t* w = p.data();
    for (int j = 0; j < 8; ++j) {
        Vector v0 = load(w + 8 * j), v1 = load(w + 8 * (j + 8));
        Vector v2 = load(w + 8 * (j + 16)), v3 = load(w + 8 * (j + 24));
        butterfly<false>(v0, v2, 1);  // 128 coefficients apart
        butterfly<false>(v1, v3, 1);
        butterfly<false>(v0, v1, 2);  // 64 apart
        butterfly<false>(v2, v3, 3);
        store(w + 8 * j, v0);
        store(w + 8 * (j + 8), v1);
        store(w + 8 * (j + 16), v2);
        store(w + 8 * (j + 24), v3);
    }
    for (int g = 0; g < 4; ++g) {
        std::int32_t* run = w + 64 * g;
        Vector v[8];
        for (int i = 0; i < 8; ++i) v[i] = load(run + 8 * i);
        for (int i = 0; i < 4; ++i) butterfly<false>(v[i], v[i + 4], 4 + g);  // 32 apart
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 2; ++i) butterfly<false>(v[4 * h + i], v[4 * h + i + 2], 8 + 2 * g + h);
        for (int t = 0; t < 4; ++t) butterfly<false>(v[2 * t], v[2 * t + 1], 16 + 4 * g + t);  // 8 apart
        for (int t = 0; t < 4; ++t) in_vector_layer<Len4, false>(v[2 * t], v[2 * t + 1], kForward4, 4 * g + t);
        for (int t = 0; t < 4; ++t) in_vector_layer<Len2, false>(v[2 * t], v[2 * t + 1], kForward2, 4 * g + t);
        for (int t = 0; t < 4; ++t) in_vector_layer<Len1, false>(v[2 * t], v[2 * t + 1], kForward1, 4 * g + t);
        for (int i = 0; i < 8; ++i) store(run + 8 * i, v[i]);
    }
}

// FIPS 204, Algorithm 42 (NTT^-1), the same two passes in the opposite order, the final scaling
// folded into the last layer as in the portable code.
DRELM_AVX2 void NTT_inverse(Poly& p) noexcept {
    std::int32_t* w = p.data();
    for (int g = 0; g < 4; ++g) {
        std::int32_t* run = w + 64 * g;
        Vector v[8];
        for (int i = 0; i < 8; ++i) v[i] = load(run + 8 * i);
        for (int t = 0; t < 4; ++t) in_vector_layer<Len1, true>(v[2 * t], v[2 * t + 1], kInverse1, 4 * g + t);
        for (int t = 0; t < 4; ++t) in_vector_layer<Len2, true>(v[2 * t], v[2 * t + 1], kInverse2, 4 * g + t);
        for (int t = 0; t < 4; ++t) in_vector_layer<Len4, true>(v[2 * t], v[2 * t + 1], kInverse4, 4 * g + t);
        for (int t = 0; t < 4; ++t) butterfly<true>(v[2 * t], v[2 * t + 1], 31 - 4 * g - t);  // 8 apart
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 2; ++i) butterfly<true>(v[4 * h + i], v[4 * h + i + 2], 15 - 2 * g - h);
        for (int i = 0; i < 4; ++i) butterfly<true>(v[i], v[i + 4], 7 - g);  // 32 apart
        for (int i = 0; i < 8; ++i) store(run + 8 * i, v[i]);
    }
    const Vector scale = _mm256_set1_epi32(kInverseScale);
    const Vector scale_qinv = _mm256_set1_epi32(times_q_inverse(kInverseScale));
    const Vector last = _mm256_set1_epi32(kInverseLastZeta);
    const Vector last_qinv = _mm256_set1_epi32(times_q_inverse(kInverseLastZeta));
    for (int j = 0; j < 8; ++j) {
        Vector v0 = load(w + 8 * j), v1 = load(w + 8 * (j + 8));
        Vector v2 = load(w + 8 * (j + 16)), v3 = load(w + 8 * (j + 24));
        butterfly<true>(v0, v1, 3);  // 64 apart
        butterfly<true>(v2, v3, 2);
        // 128 apart, with the scaling: the sums times the scale, the differences times the
        // scale and -zetas[1] at once.
        const Vector d0 = _mm256_sub_epi32(v0, v2), d1 = _mm256_sub_epi32(v1, v3);
        store(w + 8 * j, montgomery_multiply_broadcast(_mm256_add_epi32(v0, v2), scale, scale_qinv));
        store(w + 8 * (j + 8), montgomery_multiply_broadcast(_mm256_add_epi32(v1, v3), scale, scale_qinv));
        store(w + 8 * (j + 16), montgomery_multiply_broadcast(d0, last, last_qinv));
        store(w + 8 * (j + 24), montgomery_multiply_broadcast(d1, last, last_qinv));
    }
}

// FIPS 204, Algorithm 45 (MultiplyNTT), eight coefficients at a time.
DRELM_AVX2 void MultiplyNTT(const Poly& a, const Poly& b, Poly& out) noexcept {
    for (int i = 0; i < kN; i += 8) store(&out[i], montgomery_multiply(load(&a[i]), load(&b[i])));
}

// Algorithms 45 (MultiplyNTT) and 44 (AddNTT) together: the 64-bit products are summed and the
// sum reduced once. At most 8 terms of |a b| < 9q^2 stay below 2^31 q, so the reduction gives
// (-q, q) without a further step.
DRELM_AVX2 void MultiplyAccumulateNTT(const Poly* a, const Poly* b, int terms, Poly& out) noexcept {
    for (int i = 0; i < kN; i += 8) {
        Vector even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
        for (int j = 0; j < terms; ++j) {
            const Vector x = load(&a[j][i]), y = load(&b[j][i]);
            even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
            odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
        }
        store(&out[i], montgomery_reduce(even, odd));
    }
}

}  // namespace drelm::core::algo::mldsa::avx2

// The coefficient-wise steps and the sampler parsers, eight coefficients at a time.
namespace drelm::core::algo::mldsa::avx2 {
namespace {

DRELM_AVX2_INLINE Vector splat(std::int32_t x) { return _mm256_set1_epi32(x); }

// The scalar helpers of field.hpp, lane by lane.
DRELM_AVX2_INLINE Vector caddq(Vector a) {
    return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), splat(kQ)));
}
DRELM_AVX2_INLINE Vector freeze(Vector a) {
    const Vector t = _mm256_srai_epi32(_mm256_add_epi32(a, splat(1 << 22)), 23);
    return caddq(_mm256_sub_epi32(a, _mm256_mullo_epi32(t, splat(kQ))));
}
DRELM_AVX2_INLINE Vector mod_pm_q(Vector r) {
    const Vector above = _mm256_srai_epi32(_mm256_sub_epi32(splat((kQ - 1) / 2), r), 31);
    return _mm256_sub_epi32(r, _mm256_and_si256(above, splat(kQ)));
}

// Division by alpha = 2 gamma2 = 2^e * d (d odd) of the x = r + gamma2 - 1 of Decompose, for
// r in [0, q): floor(x / alpha) = floor((x >> e) / d) = ((x >> e) * multiplier) >> shift, with
// the smallest shift for which the multiplier ceil(2^shift / d) is exact over the whole range
// and the product stays below 2^31. Found, and checked for every x, at compile time.
struct Divider {
    int e = 0;
    std::int32_t multiplier = 0;
    int shift = 0;
};

template <std::int32_t Gamma2>
constexpr Divider make_divider() {
    constexpr std::int32_t alpha = 2 * Gamma2;
    Divider div;
    while (((alpha >> div.e) & 1) == 0) ++div.e;
    const std::int64_t d = alpha >> div.e;
    const std::int64_t y_max = (kQ - 1 + Gamma2 - 1) >> div.e;
    for (int shift = 1; shift < 31; ++shift) {
        const std::int64_t m = ((std::int64_t{1} << shift) + d - 1) / d;
        if (m * y_max >= (std::int64_t{1} << 31)) break;
        bool exact = true;
        for (std::int64_t y = 0; y <= y_max && exact; ++y) exact = ((y * m) >> shift) == y / d;
        if (exact) return {div.e, static_cast<std::int32_t>(m), shift};
    }
    return {};
}

template <std::int32_t Gamma2>
inline constexpr Divider kDivider = make_divider<Gamma2>();
static_assert(kDivider<MlDsa44Params::gamma2>.multiplier != 0);
static_assert(kDivider<MlDsa65Params::gamma2>.multiplier != 0);

// Decompose (Algorithm 36) of r in [0, q): r1, with r0 in `r0`.
template <std::int32_t Gamma2>
DRELM_AVX2_INLINE Vector decompose(Vector r, Vector& r0) {
    constexpr Divider div = kDivider<Gamma2>;
    constexpr std::int32_t m = (kQ - 1) / (2 * Gamma2);
    const Vector y = _mm256_srli_epi32(_mm256_add_epi32(r, splat(Gamma2 - 1)), div.e);
    Vector r1 = _mm256_srli_epi32(_mm256_mullo_epi32(y, splat(div.multiplier)), div.shift);
    r0 = _mm256_sub_epi32(r, _mm256_mullo_epi32(r1, splat(2 * Gamma2)));
    const Vector top = _mm256_cmpeq_epi32(r1, splat(m));  // all ones in the top range
    r1 = _mm256_andnot_si256(top, r1);
    r0 = _mm256_add_epi32(r0, top);
    return r1;
}

template <std::int32_t Gamma2>
DRELM_AVX2_INLINE Vector high_bits(Vector r) {
    Vector r0;
    return decompose<Gamma2>(r, r0);
}

// Lane i of a vector to be gathered to the front: the indices of the set bits of mask m, in
// order, for _mm256_permutevar8x32_epi32. Derived here from the masks.
struct CompressTable {
    alignas(8) std::uint8_t index[256][8];
};

constexpr CompressTable make_compress_table() {
    CompressTable t{};
    for (int m = 0; m < 256; ++m) {
        int k = 0;
        for (int lane = 0; lane < 8; ++lane)
            if ((m >> lane) & 1) t.index[m][k++] = static_cast<std::uint8_t>(lane);
    }
    return t;
}

inline constexpr CompressTable kCompress = make_compress_table();

// Stores the lanes of v that `accept` marks at out, in order, and returns how many. Eight lanes
// are written whatever the count. The table is indexed by which candidates were rejected, which
// tells nothing of the accepted values (they are uniform whatever the pattern).
DRELM_AVX2_INLINE int store_accepted(std::int32_t* out, Vector v, Vector accept) {
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(accept));
    const __m128i index = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress.index[mask]));
    store(out, _mm256_permutevar8x32_epi32(v, _mm256_cvtepu8_epi32(index)));
    return __builtin_popcount(static_cast<unsigned>(mask));
}

}  // namespace

template <std::int32_t Gamma2>
DRELM_AVX2 void commitment(Poly& w, Poly& w1) noexcept {
    for (int i = 0; i < kN; i += 8) {
        const Vector r = caddq(load(&w[i]));
        store(&w[i], r);
        store(&w1[i], high_bits<Gamma2>(r));
    }
}

DRELM_AVX2 void add_centred(const Poly& y, Poly& cs1) noexcept {
    for (int i = 0; i < kN; i += 8)
        store(&cs1[i], _mm256_add_epi32(load(&y[i]), mod_pm_q(caddq(load(&cs1[i])))));
}

template <std::int32_t Gamma2>
DRELM_AVX2 bool subtract_low_bits_reach(const Poly& w, Poly& cs2, std::int32_t limit) noexcept {
    Vector reached = _mm256_setzero_si256();
    for (int i = 0; i < kN; i += 8) {
        const Vector r = freeze(_mm256_sub_epi32(load(&w[i]), load(&cs2[i])));
        store(&cs2[i], r);
        Vector r0;
        decompose<Gamma2>(r, r0);
        reached = _mm256_or_si256(reached, _mm256_cmpgt_epi32(_mm256_abs_epi32(r0), splat(limit - 1)));
    }
    return !_mm256_testz_si256(reached, reached);
}

template <std::int32_t Gamma2>
DRELM_AVX2 int make_hints(const Poly& r, const Poly& ct0, Poly& h) noexcept {
    int ones = 0;
    for (int i = 0; i < kN; i += 8) {
        const Vector a = load(&r[i]);
        const Vector moved = freeze(_mm256_add_epi32(a, load(&ct0[i])));
        const Vector same = _mm256_cmpeq_epi32(high_bits<Gamma2>(moved), high_bits<Gamma2>(a));
        store(&h[i], _mm256_andnot_si256(same, splat(1)));
        ones += 8 - __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(same))));
    }
    return ones;
}

template <std::int32_t Gamma2>
DRELM_AVX2 void use_hints(const Poly& h, Poly& w) noexcept {
    constexpr std::int32_t m = (kQ - 1) / (2 * Gamma2);
    for (int i = 0; i < kN; i += 8) {
        Vector r0;
        const Vector r1 = decompose<Gamma2>(caddq(load(&w[i])), r0);
        Vector up = _mm256_add_epi32(r1, splat(1));
        up = _mm256_andnot_si256(_mm256_cmpeq_epi32(up, splat(m)), up);
        const Vector down = _mm256_blendv_epi8(_mm256_sub_epi32(r1, splat(1)), splat(m - 1),
                                               _mm256_cmpeq_epi32(r1, _mm256_setzero_si256()));
        const Vector moved = _mm256_blendv_epi8(down, up, _mm256_cmpgt_epi32(r0, _mm256_setzero_si256()));
        store(&w[i], _mm256_blendv_epi8(r1, moved, _mm256_cmpgt_epi32(load(&h[i]), _mm256_setzero_si256())));
    }
}

DRELM_AVX2 void power2round(Poly& t, const Poly& s2, Poly& t0) noexcept {
    for (int i = 0; i < kN; i += 8) {
        const Vector r = freeze(_mm256_add_epi32(load(&t[i]), load(&s2[i])));
        const Vector r1 = _mm256_srai_epi32(_mm256_add_epi32(r, splat((1 << (kD - 1)) - 1)), kD);
        store(&t[i], r1);
        store(&t0[i], _mm256_sub_epi32(r, _mm256_slli_epi32(r1, kD)));
    }
}

DRELM_AVX2 bool infinity_norm_below(const Poly& w, std::int32_t bound) noexcept {
    Vector exceeded = _mm256_setzero_si256();
    for (int i = 0; i < kN; i += 8) {
        const Vector a = _mm256_abs_epi32(mod_pm_q(caddq(load(&w[i]))));
        exceeded = _mm256_or_si256(exceeded, _mm256_cmpgt_epi32(a, splat(bound - 1)));
    }
    return _mm256_testz_si256(exceeded, exceeded);
}

// Eight candidates of three bytes from 24 bytes: the low half of the vector from bytes 0-11,
// the high half from bytes 12-23, each lane its three bytes and a zero one.
DRELM_AVX2 int rej_uniform(Poly& a, int j, const std::uint8_t* bytes, std::size_t size) noexcept {
    const Vector spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                           0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    std::size_t at = 0;
    for (; j + 8 <= kN && at + 28 <= size; at += 24) {  // the high half loads bytes 12-27
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + 12));
        Vector v = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), splat(0x7FFFFF));
        j += store_accepted(&a[j], v, _mm256_cmpgt_epi32(splat(kQ), v));
    }
    return portable::rej_uniform(a, j, bytes + at, size - at);
}

// Sixteen candidates from 8 bytes: each byte widened to 16 bits, its low half moved to the low
// byte and its high half to the high one, then widened to 32 bits eight at a time.
template <int Eta>
DRELM_AVX2 int rej_bounded(Poly& a, int j, const std::uint8_t* bytes, std::size_t size) noexcept {
    static_assert(Eta == 2 || Eta == 4);
    std::size_t at = 0;
    for (; j + 16 <= kN && at + 8 <= size; at += 8) {
        const __m128i wide = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + at)));
        const __m128i halves = _mm_or_si128(_mm_and_si128(wide, _mm_set1_epi16(0x0F)),
                                            _mm_slli_epi16(_mm_srli_epi16(wide, 4), 8));
        for (int part = 0; part < 2; ++part) {
            const Vector b = _mm256_cvtepu8_epi32(part == 0 ? halves : _mm_srli_si128(halves, 8));
            Vector value;
            if constexpr (Eta == 2) {
                // b mod 5 = b - 5 floor(b / 5), floor(b / 5) = (13 b) >> 6 for b < 15.
                const Vector fifth = _mm256_srli_epi32(_mm256_mullo_epi32(b, splat(13)), 6);
                value = _mm256_sub_epi32(splat(2), _mm256_sub_epi32(b, _mm256_mullo_epi32(fifth, splat(5))));
            } else {
                value = _mm256_sub_epi32(splat(4), b);
            }
            j += store_accepted(&a[j], value, _mm256_cmpgt_epi32(splat(Eta == 2 ? 15 : 9), b));
        }
    }
    return portable::rej_bounded<Eta>(a, j, bytes + at, size - at);
}

// Reads the groups of eight Bits-bit coefficients that fill Bits bytes each: lane i takes the
// three bytes from bit i Bits on (the low half of the vector from the group's first bytes, the
// high half from byte 4 Bits / 8 on), shifted right by what is left of that bit and masked.
// Each group reads 16 bytes from its start and from 4 Bits / 8 bytes into it.
template <int Bits>
class GroupUnpacker {
    static_assert(Bits <= 22);  // three bytes hold every field
    static constexpr int kHighByte = 4 * Bits / 8;

public:
    DRELM_AVX2_INLINE GroupUnpacker() {
        alignas(32) std::int8_t spread[32];
        alignas(32) std::int32_t shifts[8];
        for (int i = 0; i < 8; ++i) {
            const int bit = i * Bits - (i < 4 ? 0 : 8 * kHighByte);
            for (int b = 0; b < 4; ++b) spread[4 * i + b] = static_cast<std::int8_t>(b < 3 ? bit / 8 + b : -1);
            shifts[i] = bit % 8;
        }
        spread_ = load(reinterpret_cast<const std::int32_t*>(spread));
        shifts_ = load(shifts);
    }
    DRELM_AVX2_INLINE Vector operator()(const std::uint8_t* group) const {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + kHighByte));
        const Vector x = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        return _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(x, spread_), shifts_), splat((1 << Bits) - 1));
    }

private:
    Vector spread_, shifts_;
};

// Eight coefficients of 18 or 20 bits at a time.
template <std::int32_t Gamma1>
DRELM_AVX2 void unpack_mask(const std::uint8_t* v, Poly& y) noexcept {
    constexpr int kBits = 1 + bitlen(Gamma1 - 1);
    static_assert(kBits == 18 || kBits == 20);
    const GroupUnpacker<kBits> unpack;
    for (int i = 0; i < kN; i += 8) store(&y[i], _mm256_sub_epi32(splat(Gamma1), unpack(v + i / 8 * kBits)));
}

// Eight coefficients of 3 (eta 2) or 4 bits (eta 4) at a time.
template <int Eta>
DRELM_AVX2 void unpack_eta(const std::uint8_t* v, Poly& s) noexcept {
    constexpr int kBits = bitlen(2 * Eta);
    static_assert(kBits == 3 || kBits == 4);
    const GroupUnpacker<kBits> unpack;
    for (int i = 0; i < kN; i += 8) store(&s[i], _mm256_sub_epi32(splat(Eta), unpack(v + i / 8 * kBits)));
}

// Eight coefficients of 13 bits at a time but the last eight, which are read byte by byte: t0
// ends the secret key, so nothing may be read past its last group.
DRELM_AVX2 void unpack_t0(const std::uint8_t* v, Poly& t0) noexcept {
    constexpr std::int32_t kHigh = 1 << (kD - 1);
    const GroupUnpacker<kD> unpack;
    constexpr int kLast = kN - 8;
    for (int i = 0; i < kLast; i += 8) store(&t0[i], _mm256_sub_epi32(splat(kHigh), unpack(v + i / 8 * kD)));
    const std::uint8_t* group = v + kLast / 8 * kD;
    for (int k = 0; k < 8; ++k) {
        const int bit = k * kD;
        std::uint32_t x = 0;
        for (int b = 0; b < 3; ++b)
            if (bit / 8 + b < kD) x |= std::uint32_t{group[bit / 8 + b]} << (8 * b);
        t0[kLast + k] = kHigh - static_cast<std::int32_t>((x >> (bit % 8)) & ((1u << kD) - 1));
    }
}

DRELM_MLDSA_GAMMA2_KERNELS(MlDsa44Params::gamma2)
DRELM_MLDSA_GAMMA2_KERNELS(MlDsa65Params::gamma2)

template int rej_bounded<2>(Poly&, int, const std::uint8_t*, std::size_t) noexcept;
template int rej_bounded<4>(Poly&, int, const std::uint8_t*, std::size_t) noexcept;
template void unpack_mask<MlDsa44Params::gamma1>(const std::uint8_t*, Poly&) noexcept;
template void unpack_mask<MlDsa65Params::gamma1>(const std::uint8_t*, Poly&) noexcept;
template void unpack_eta<2>(const std::uint8_t*, Poly&) noexcept;
template void unpack_eta<4>(const std::uint8_t*, Poly&) noexcept;

}  // namespace drelm::core::algo::mldsa::avx2
