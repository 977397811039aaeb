#pragma once
// The rounds of Keccak-f[1600], written once for any lane type with the bitwise operators: a
// 64-bit integer (one state) or a vector of four of them (four states side by side, for SIMD
// code). Internal to the Keccak module.

#include <array>
#include <cstdint>

namespace drelm::core::algo::keccak {

inline constexpr int kRounds = 24;

// rc(t): the output of the degree-8 LFSR that defines the round constants.
constexpr bool rc_bit(int t) {
    if (t % 255 == 0) return true;
    unsigned r = 0x01;
    for (int i = 1; i <= t % 255; ++i) {
        r <<= 1;
        if (r & 0x100) r ^= 0x171;  // x^8 + x^6 + x^5 + x^4 + 1
    }
    return r & 1;
}

constexpr std::array<std::uint64_t, kRounds> make_round_constants() {
    std::array<std::uint64_t, kRounds> rc{};
    for (int round = 0; round < kRounds; ++round)
        for (int j = 0; j <= 6; ++j)
            if (rc_bit(j + 7 * round)) rc[round] |= std::uint64_t{1} << ((1 << j) - 1);
    return rc;
}

// The rho offsets of lane x + 5y: (t + 1)(t + 2) / 2 along the walk (x, y) -> (y, 2x + 3y).
constexpr std::array<int, 25> make_rho_offsets() {
    std::array<int, 25> offsets{};
    int x = 1, y = 0;
    for (int t = 0; t < 24; ++t) {
        offsets[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        const int next_y = (2 * x + 3 * y) % 5;
        x = y;
        y = next_y;
    }
    return offsets;
}

inline constexpr auto kRoundConstants = make_round_constants();
inline constexpr auto kRhoOffsets = make_rho_offsets();

// In place, and never by value: a vector lane passed by value outside AVX2 code would change
// the calling convention.
template <typename Lane>
__attribute__((always_inline)) inline void rotate_left(Lane& x, int n) {
    if (n != 0) x = (x << n) | (x >> (64 - n));
}

// One round from `a` into `e`. pi moves lane (x', y') = (x + 3y, x) to (x, y), so row y of the
// result is built from the rotated lanes A[(x + 3y) mod 5, x] before chi mixes the row.
template <typename Lane>
__attribute__((always_inline)) inline void round(const Lane* a, Lane* e, std::uint64_t round_constant) {
    Lane c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    Lane d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        d[x] = c[(x + 1) % 5];
        rotate_left(d[x], 1);
        d[x] ^= c[(x + 4) % 5];
    }
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
        Lane b[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const int source = (x + 3 * y) % 5 + 5 * x;
            b[x] = a[source] ^ d[(x + 3 * y) % 5];
            rotate_left(b[x], kRhoOffsets[source]);
        }
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) e[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
    }
    e[0] ^= round_constant;
}

// All 24 rounds on lanes held in locals, so the compiler can keep them in registers.
template <typename Lane>
__attribute__((always_inline)) inline void permute(Lane* a) {
    Lane e[25];
    for (int r = 0; r < kRounds; r += 2) {
        round(a, e, kRoundConstants[r]);
        round(e, a, kRoundConstants[r + 1]);
    }
}

}  // namespace drelm::core::algo::keccak
