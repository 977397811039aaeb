#pragma once
// Arithmetic on single coefficients of Z_q: reductions, and the rounding functions that split a
// coefficient into high and low parts (Power2Round, Decompose, HighBits, LowBits, MakeHint,
// UseHint). Internal to the ML-DSA module.
//
// The rounding functions take a representative in [0, q) and are free of secret-dependent
// branches, since they run on secret values while signing.

#include <cstdint>
#include <utility>

#include "core/algo/mldsa/params.hpp"

namespace drelm::core::algo::mldsa {

// q^-1 mod 2^32, for Montgomery reduction with R = 2^32.
inline constexpr std::int32_t kQInv = 58728449;
static_assert(static_cast<std::uint32_t>(kQInv) * static_cast<std::uint32_t>(kQ) == 1u);

// FIPS 204, Algorithm 49 (MontgomeryReduce): a * 2^-32 mod q for |a| < q * 2^31; the result
// lies in (-q, q).
[[nodiscard]] inline std::int32_t montgomery_reduce(std::int64_t a) {
    const std::int32_t t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) *
                                                     static_cast<std::uint32_t>(kQInv));
    return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// A representative of a mod q in [-6283008, 6283008], for any a of 32 bits less 2^22.
[[nodiscard]] inline std::int32_t reduce32(std::int32_t a) {
    const std::int32_t t = (a + (1 << 22)) >> 23;
    return a - t * kQ;
}

// The representative in [0, q) of a in (-q, q).
[[nodiscard]] inline std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & kQ); }

// The representative in [0, q) of any 32-bit a.
[[nodiscard]] inline std::int32_t freeze(std::int32_t a) { return caddq(reduce32(a)); }

// r mod± q: the representative in [-(q-1)/2, (q-1)/2] of r in [0, q).
[[nodiscard]] inline std::int32_t mod_pm_q(std::int32_t r) {
    const std::int32_t above = ((kQ - 1) / 2 - r) >> 31;  // all ones when r > (q-1)/2
    return r - (above & kQ);
}

// |r| of a centred representative; the infinity norm of a polynomial is the largest of these.
[[nodiscard]] inline std::int32_t abs_value(std::int32_t r) {
    const std::int32_t sign = r >> 31;
    return (r ^ sign) - sign;
}

// FIPS 204, Algorithm 35 (Power2Round): r = r1 * 2^d + r0 with r0 in (-2^(d-1), 2^(d-1)].
[[nodiscard]] inline std::pair<std::int32_t, std::int32_t> Power2Round(std::int32_t r) {
    const std::int32_t r1 = (r + (1 << (kD - 1)) - 1) >> kD;
    return {r1, r - (r1 << kD)};
}

// FIPS 204, Algorithm 36 (Decompose): r = r1 * 2*gamma2 + r0 with r0 in (-gamma2, gamma2], except
// that the top range, where r - r0 = q - 1, folds to r1 = 0 and r0 - 1.
template <std::int32_t Gamma2>
[[nodiscard]] inline std::pair<std::int32_t, std::int32_t> Decompose(std::int32_t r) {
    constexpr std::int32_t alpha = 2 * Gamma2;
    constexpr std::int32_t m = (kQ - 1) / alpha;
    std::int32_t r1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(r + Gamma2 - 1) /
                                                static_cast<std::uint32_t>(alpha));
    std::int32_t r0 = r - r1 * alpha;
    const std::int32_t top = -static_cast<std::int32_t>(r1 == m);  // all ones in the top range
    r1 &= ~top;
    r0 += top;  // r0 - 1 there
    return {r1, r0};
}

// FIPS 204, Algorithms 37 (HighBits) and 38 (LowBits).
template <std::int32_t Gamma2>
[[nodiscard]] inline std::int32_t HighBits(std::int32_t r) { return Decompose<Gamma2>(r).first; }

template <std::int32_t Gamma2>
[[nodiscard]] inline std::int32_t LowBits(std::int32_t r) { return Decompose<Gamma2>(r).second; }

// FIPS 204, Algorithm 39 (MakeHint): whether adding z to r changes its high bits. Both arguments in
// [0, q); r_plus_z is (r + z) mod q.
template <std::int32_t Gamma2>
[[nodiscard]] inline std::int32_t MakeHint(std::int32_t r, std::int32_t r_plus_z) {
    return static_cast<std::int32_t>(HighBits<Gamma2>(r) != HighBits<Gamma2>(r_plus_z));
}

// FIPS 204, Algorithm 40 (UseHint): the high bits of r, moved one step (modulo m = (q-1) / 2gamma2)
// towards where the hint says the unknown low part took them. Runs on public data only.
template <std::int32_t Gamma2>
[[nodiscard]] inline std::int32_t UseHint(std::int32_t h, std::int32_t r) {
    constexpr std::int32_t m = (kQ - 1) / (2 * Gamma2);
    const auto [r1, r0] = Decompose<Gamma2>(r);
    if (h == 0) return r1;
    if (r0 > 0) return r1 + 1 == m ? 0 : r1 + 1;
    return r1 == 0 ? m - 1 : r1 - 1;
}

}  // namespace drelm::core::algo::mldsa
