/*
 * Does the arithmetic on polynomials of 256 coefficients: the number-theoretic transform,
 * products, rounding, hints and norm checks. To multiply, operands are transformed with NTT,
 * combined by MultiplyNTT or MultiplyAccumulateNTT, and brought back by NTT_inverse. The portable
 * namespace works through the coefficients one by one; the public transforms and products go
 * through a table that selects either those versions or the AVX2 ones. Coefficients are signed and
 * may be unreduced between steps, so functions that round or compare normalise them first.
 */
#include "core/algo/mldsa/poly.hpp"

#include "core/algo/keccak/keccak.hpp"
#include "core/algo/mldsa/field.hpp"
#include "core/algo/mldsa/poly_kernels.hpp"
#include "core/algo/mldsa/zetas.hpp"

namespace drelm::core::algo::mldsa {
namespace portable {

// FIPS 204, Algorithm 41 (NTT).
void NTT(Poly& w) noexcept {
    // Incremented before use, so the layers take entries 1 to 255 (1 + 2 + ... + 128 of them) and
    // entry 0 is not read here.
    int m = 0;
    for (int len = 128; len >= 1; len >>= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::int64_t z = kZetas[++m];
            for (int j = start; j < start + len; ++j) {
                // Only the product is reduced. The sum and difference below grow by less than q
                // per layer, so eight layers add less than 8q, which fits in 32 bits.
                const std::int32_t t = montgomery_reduce(z * w[j + len]);
                w[j + len] = w[j] - t;
                w[j] = w[j] + t;
            }
        }
    }
}

// FIPS 204, Algorithm 42 (NTT^-1). A coefficient that was the sum side of all eight layers is
// below 256q < 2^31, and a difference fed to the multiplication below 256q, so
// |z * difference| < q * 2^31.
void NTT_inverse(Poly& w) noexcept {
    // Walks the table backwards. The seven layers of this loop use 254 entries, 255 down to 2, and
    // leave entry 1 to the last layer.
    int m = kN;
    for (int len = 1; len < kN / 2; len <<= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::int64_t z = -kZetas[--m];
            for (int j = start; j < start + len; ++j) {
                const std::int32_t t = w[j];
                w[j] = t + w[j + len];
                w[j + len] = montgomery_reduce(z * (t - w[j + len]));
            }
        }
    }
    // The last layer (zetas[1]) with the final scaling folded in: the sum side multiplied by the
    // scale alone, the difference side by the scale times -zetas[1] at once.
    constexpr int kHalf = kN / 2;
    for (int j = 0; j < kHalf; ++j) {
        const std::int32_t t = w[j];
        w[j] = montgomery_reduce(std::int64_t{kInverseScale} * (t + w[j + kHalf]));
        w[j + kHalf] = montgomery_reduce(std::int64_t{kInverseLastZeta} * (t - w[j + kHalf]));
    }
}

// FIPS 204, Algorithm 45 (MultiplyNTT).
void MultiplyNTT(const Poly& a, const Poly& b, Poly& out) noexcept {
    // Index i is read before it is written, so out may be one of the operands.
    for (int i = 0; i < kN; ++i) out[i] = montgomery_reduce(std::int64_t{a[i]} * b[i]);
}

// Algorithms 45 (MultiplyNTT) and 44 (AddNTT) together, with one reduction per sum. Each sum
// stays in a register: no array of (secret) sums is left on the stack.
void MultiplyAccumulateNTT(const Poly* a, const Poly* b, int terms, Poly& out) noexcept {
    for (int i = 0; i < kN; ++i) {
        // The first product is taken unconditionally, so terms must be at least 1.
        std::int64_t sum = std::int64_t{a[0][i]} * b[0][i];
        for (int j = 1; j < terms; ++j) sum += std::int64_t{a[j][i]} * b[j][i];
        out[i] = montgomery_reduce(sum);
    }
}

// Leaves w itself normalised to non-negative values and puts its high bits into w1.
template <std::int32_t Gamma2>
void commitment(Poly& w, Poly& w1) noexcept {
    for (int j = 0; j < kN; ++j) {
        w[j] = caddq(w[j]);
        w1[j] = HighBits<Gamma2>(w[j]);
    }
}

// The product is centred around zero before adding, so the sum is the actual small integer and not
// some residue modulo q.
void add_centred(const Poly& y, Poly& cs1) noexcept {
    for (int j = 0; j < kN; ++j) cs1[j] = y[j] + mod_pm_q(caddq(cs1[j]));
}

template <std::int32_t Gamma2>
bool subtract_low_bits_reach(const Poly& w, Poly& cs2, std::int32_t limit) noexcept {
    std::int32_t reached = 0;
    for (int j = 0; j < kN; ++j) {
        cs2[j] = mldsa::freeze(w[j] - cs2[j]);
        // The difference is negative exactly when the absolute value reaches limit, and the shift
        // spreads its sign: with limit 100, a value of 99 gives 0 and 100 gives -1. Collecting the
        // results with OR avoids an early exit that would reveal which coefficient was too large.
        // The difference w - cs2 stays in cs2 for the caller.
        reached |= (limit - 1 - abs_value(LowBits<Gamma2>(cs2[j]))) >> 31;
    }
    return reached != 0;
}

// Writes one hint bit per coefficient and returns how many are set, the number that omega limits
// in a signature.
template <std::int32_t Gamma2>
int make_hints(const Poly& r, const Poly& ct0, Poly& h) noexcept {
    int ones = 0;
    for (int j = 0; j < kN; ++j) {
        h[j] = MakeHint<Gamma2>(mldsa::freeze(r[j] + ct0[j]), r[j]);
        ones += h[j];
    }
    return ones;
}

template <std::int32_t Gamma2>
void use_hints(const Poly& h, Poly& w) noexcept {
    for (int j = 0; j < kN; ++j) w[j] = UseHint<Gamma2>(h[j], caddq(w[j]));
}

// Splits t + s2 into r1 * 2^13 + r0 with r0 centred: 8000 becomes r1 = 1 and r0 = -192. The high
// part replaces t.
void power2round(Poly& t, const Poly& s2, Poly& t0) noexcept {
    for (int j = 0; j < kN; ++j) {
        const auto [r1, r0] = Power2Round(mldsa::freeze(t[j] + s2[j]));
        t[j] = r1;
        t0[j] = r0;
    }
}

bool infinity_norm_below(const Poly& w, std::int32_t bound) noexcept {
    std::int32_t exceeded = 0;
    // Centring comes first, so q - 1 counts as 1. As above, all coefficients are visited whatever
    // the outcome.
    for (std::int32_t c : w) exceeded |= (bound - 1 - abs_value(mod_pm_q(caddq(c)))) >> 31;
    return exceeded == 0;
}

// Two values serve three sets, because MlDsa65 and MlDsa87 share gamma2 = (q - 1) / 32.
DRELM_MLDSA_GAMMA2_KERNELS(MlDsa44Params::gamma2)
DRELM_MLDSA_GAMMA2_KERNELS(MlDsa65Params::gamma2)

}  // namespace portable

namespace {

struct Kernels {
    void (*ntt)(Poly&) noexcept;
    void (*ntt_inverse)(Poly&) noexcept;
    void (*multiply)(const Poly&, const Poly&, Poly&) noexcept;
    void (*multiply_accumulate)(const Poly*, const Poly*, int, Poly&) noexcept;
};

const Kernels& kernels() {
    // Chosen once, on the first call; initialisation of a local static is thread-safe.
    static const Kernels chosen =
        avx2_available()
            ? Kernels{avx2::NTT, avx2::NTT_inverse, avx2::MultiplyNTT, avx2::MultiplyAccumulateNTT}
            : Kernels{portable::NTT, portable::NTT_inverse, portable::MultiplyNTT,
                      portable::MultiplyAccumulateNTT};
    return chosen;
}

}  // namespace

// Follows the choice made for Keccak, so both modules switch to AVX2 together.
bool avx2_available() noexcept { return keccak::use_avx2(); }

void NTT(Poly& w) noexcept { kernels().ntt(w); }
void NTT_inverse(Poly& w) noexcept { kernels().ntt_inverse(w); }
void MultiplyNTT(const Poly& a, const Poly& b, Poly& out) noexcept { kernels().multiply(a, b, out); }
void MultiplyAccumulateNTT(const Poly* a, const Poly* b, int terms, Poly& out) noexcept {
    kernels().multiply_accumulate(a, b, terms, out);
}

void freeze(Poly& w) noexcept {
    for (std::int32_t& c : w) c = mldsa::freeze(c);
}

void reduce(Poly& w) noexcept {
    for (std::int32_t& c : w) c = reduce32(c);
}

bool infinity_norm_below(const Poly& w, std::int32_t bound) noexcept {
    return avx2_available() ? avx2::infinity_norm_below(w, bound) : portable::infinity_norm_below(w, bound);
}

}  // namespace drelm::core::algo::mldsa
