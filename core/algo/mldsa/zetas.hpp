#pragma once
// The twiddle factors of the NTT, computed at compile time. Internal to the ML-DSA module.

#include <array>
#include <cstdint>

#include "core/algo/mldsa/field.hpp"
#include "core/algo/mldsa/params.hpp"

namespace drelm::core::algo::mldsa {
namespace zetas_detail {

inline constexpr std::int64_t kZeta = 1753;  // a primitive 512th root of unity mod q

[[nodiscard]] constexpr std::int64_t power_mod(std::int64_t base, std::int64_t exponent) {
    std::int64_t result = 1;
    base %= kQ;
    while (exponent > 0) {
        if (exponent & 1) result = result * base % kQ;
        base = base * base % kQ;
        exponent >>= 1;
    }
    return result;
}

// FIPS 204, Algorithm 43 (BitRev8).
[[nodiscard]] constexpr int bit_reverse8(int m) {
    int r = 0;
    for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1) << (7 - i);
    return r;
}

// Centred representative of x * 2^32 mod q, so that montgomery_reduce(zeta * w) = zeta * w.
[[nodiscard]] constexpr std::int32_t to_montgomery(std::int64_t x) {
    std::int64_t r = (x % kQ) * ((std::int64_t{1} << 32) % kQ) % kQ;
    if (r > kQ / 2) r -= kQ;
    return static_cast<std::int32_t>(r);
}

[[nodiscard]] constexpr std::array<std::int32_t, kN> make_zetas() {
    std::array<std::int32_t, kN> zetas{};
    for (int m = 0; m < kN; ++m) zetas[m] = to_montgomery(power_mod(kZeta, bit_reverse8(m)));
    return zetas;
}

}  // namespace zetas_detail

// zetas[m] = zeta^BitRev8(m) mod q, held in Montgomery form.
inline constexpr std::array<std::int32_t, kN> kZetas = zetas_detail::make_zetas();

namespace zetas_detail {
inline constexpr std::int64_t kInverseScaleValue = power_mod(kN, kQ - 2) * ((std::int64_t{1} << 32) % kQ) % kQ;
}

// 256^-1 * 2^64 mod q: the final scaling of NTT_inverse, which also clears the Montgomery
// factor 2^-32 of its last multiplication and of the pointwise product before it.
inline constexpr std::int32_t kInverseScale = zetas_detail::to_montgomery(zetas_detail::kInverseScaleValue);

// The multiplier of the difference side of NTT_inverse's last layer with that scaling folded
// in: -zetas[1] times it, so one multiplication does both.
inline constexpr std::int32_t kInverseLastZeta = zetas_detail::to_montgomery(
    zetas_detail::kInverseScaleValue * (kQ - zetas_detail::power_mod(zetas_detail::kZeta, zetas_detail::bit_reverse8(1))) % kQ);

// x * q^-1 mod 2^32, the companion of a Montgomery multiplier x for vector code.
[[nodiscard]] constexpr std::int32_t times_q_inverse(std::int32_t x) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(kQInv));
}

}  // namespace drelm::core::algo::mldsa
