#pragma once
// The coefficient-wise steps of key generation, signing and verification over one polynomial,
// and the parsers of the rejection samplers, each on the AVX2 code where it runs and on the
// portable code elsewhere. Every step is the loop of the scalar helpers of field.hpp that its
// comment names, and runs without secret-dependent branches. Internal to the ML-DSA module.

#include <cstddef>
#include <cstdint>

#include "core/algo/mldsa/poly.hpp"
#include "core/algo/mldsa/poly_kernels.hpp"

namespace drelm::core::algo::mldsa {

// w = caddq(w) (from (-q, q) to [0, q)) and w1 = HighBits(w): the commitment of a signing attempt.
template <std::int32_t Gamma2>
void commitment(Poly& w, Poly& w1) noexcept {
    avx2_available() ? avx2::commitment<Gamma2>(w, w1) : portable::commitment<Gamma2>(w, w1);
}

// cs1 = y + mod_pm_q(caddq(cs1)): z from y and cs1 in (-q, q), in cs1's place.
inline void add_centred(const Poly& y, Poly& cs1) noexcept {
    avx2_available() ? avx2::add_centred(y, cs1) : portable::add_centred(y, cs1);
}

// cs2 = freeze(w - cs2), and whether |LowBits(cs2)| >= limit for some coefficient.
template <std::int32_t Gamma2>
[[nodiscard]] bool subtract_low_bits_reach(const Poly& w, Poly& cs2, std::int32_t limit) noexcept {
    return avx2_available() ? avx2::subtract_low_bits_reach<Gamma2>(w, cs2, limit)
                            : portable::subtract_low_bits_reach<Gamma2>(w, cs2, limit);
}

// h = MakeHint over r in [0, q) and ct0 in (-q, q): whether the high bits of freeze(r + ct0) and
// of r differ. Returns the number of ones.
template <std::int32_t Gamma2>
[[nodiscard]] int make_hints(const Poly& r, const Poly& ct0, Poly& h) noexcept {
    return avx2_available() ? avx2::make_hints<Gamma2>(r, ct0, h) : portable::make_hints<Gamma2>(r, ct0, h);
}

// w = UseHint(h, caddq(w)) for w in (-q, q) and a hint of zeros and ones.
template <std::int32_t Gamma2>
void use_hints(const Poly& h, Poly& w) noexcept {
    avx2_available() ? avx2::use_hints<Gamma2>(h, w) : portable::use_hints<Gamma2>(h, w);
}

// Power2Round(freeze(t + s2)): t becomes t1, t0 the low parts.
inline void power2round(Poly& t, const Poly& s2, Poly& t0) noexcept {
    avx2_available() ? avx2::power2round(t, s2, t0) : portable::power2round(t, s2, t0);
}

// Fills a from position j on with the coefficients RejNTTPoly accepts from `size` squeezed bytes
// (CoeffFromThreeBytes, Algorithm 14, three bytes a candidate); returns the new j.
[[nodiscard]] inline int rej_uniform(Poly& a, int j, const std::uint8_t* bytes, std::size_t size) noexcept {
    return avx2_available() ? avx2::rej_uniform(a, j, bytes, size) : portable::rej_uniform(a, j, bytes, size);
}

// The same for RejBoundedPoly (CoeffFromHalfByte, Algorithm 15, on both halves of each byte, the
// low half first).
template <int Eta>
[[nodiscard]] int rej_bounded(Poly& a, int j, const std::uint8_t* bytes, std::size_t size) noexcept {
    return avx2_available() ? avx2::rej_bounded<Eta>(a, j, bytes, size)
                            : portable::rej_bounded<Eta>(a, j, bytes, size);
}

// BitUnpack(v, gamma1 - 1, gamma1) (Algorithm 19) for the masking vector and z. Reads up to
// 8 bytes past the end of the encoding (the squeezed block and the hint behind z are longer).
template <std::int32_t Gamma1>
void unpack_mask(const std::uint8_t* v, Poly& y) noexcept {
    avx2_available() ? avx2::unpack_mask<Gamma1>(v, y) : portable::unpack_mask<Gamma1>(v, y);
}

// BitUnpack(v, eta, eta) (Algorithm 19) for s1 and s2 in the secret key. Reads up to 14 bytes
// past the end of the encoding (t0 follows them in the key).
template <int Eta>
void unpack_eta(const std::uint8_t* v, Poly& s) noexcept {
    avx2_available() ? avx2::unpack_eta<Eta>(v, s) : portable::unpack_eta<Eta>(v, s);
}

// BitUnpack(v, 2^(d-1) - 1, 2^(d-1)) (Algorithm 19) for t0 in the secret key. Reads nothing
// past the end of the encoding.
inline void unpack_t0(const std::uint8_t* v, Poly& t0) noexcept {
    avx2_available() ? avx2::unpack_t0(v, t0) : portable::unpack_t0(v, t0);
}

}  // namespace drelm::core::algo::mldsa
