#pragma once
// Byte encodings of ML-DSA: the bit packing of polynomials (SimpleBitPack, BitPack and their
// inverses), the hint encoding (HintBitPack, HintBitUnpack) and the encodings of keys,
// signatures and the commitment w1 built on them. Internal to the ML-DSA module.

#include <cstdint>

#include "core/algo/mldsa/params.hpp"
#include "core/algo/mldsa/poly.hpp"

namespace drelm::core::algo::mldsa {

// FIPS 204, Algorithms 16 (SimpleBitPack) and 18 (SimpleBitUnpack): coefficients in [0, b],
// bitlen(b) bits each, least significant bit first.
template <std::int32_t B>
void SimpleBitPack(const Poly& w, std::uint8_t* out) noexcept;
template <std::int32_t B>
void SimpleBitUnpack(const std::uint8_t* v, Poly& w) noexcept;

// FIPS 204, Algorithms 17 (BitPack) and 19 (BitUnpack): coefficients in [-a, b], stored as
// b - w_i in bitlen(a + b) bits. BitPack takes centred values. BitUnpack gives b - x for each
// stored x, which lies outside [-a, b] when a + b + 1 is not a power of two and the encoding is
// not one BitPack made.
template <std::int32_t A, std::int32_t B>
void BitPack(const Poly& w, std::uint8_t* out) noexcept;
template <std::int32_t A, std::int32_t B>
void BitUnpack(const std::uint8_t* v, Poly& w) noexcept;

// FIPS 204, Algorithm 20 (HintBitPack): the hint as omega + k bytes, the positions of its ones,
// polynomial by polynomial, then the running count of ones after each polynomial.
template <typename P>
void HintBitPack(const PolyVec<P::k>& h, std::uint8_t* out) noexcept;
// FIPS 204, Algorithm 21 (HintBitUnpack). False (malformed) when a count decreases or exceeds
// omega, when the positions within one polynomial are not strictly increasing, or when the
// unused position bytes are not zero.
template <typename P>
[[nodiscard]] bool HintBitUnpack(const std::uint8_t* y, PolyVec<P::k>& h) noexcept;

// FIPS 204, Algorithms 22 (pkEncode) and 23 (pkDecode): pk = rho || t1 (10 bits per
// coefficient).
template <typename P>
void pkEncode(const std::uint8_t* rho, const PolyVec<P::k>& t1, std::uint8_t* pk) noexcept;
template <typename P>
void pkDecode(const std::uint8_t* pk, const std::uint8_t*& rho, PolyVec<P::k>& t1) noexcept;

// FIPS 204, Algorithms 24 (skEncode) and 25 (skDecode): sk = rho || K || tr || s1 || s2 || t0.
template <typename P>
void skEncode(const std::uint8_t* rho, const std::uint8_t* key, const std::uint8_t* tr,
              const PolyVec<P::l>& s1, const PolyVec<P::k>& s2, const PolyVec<P::k>& t0,
              std::uint8_t* sk) noexcept;
// The seeds are returned as pointers into sk.
template <typename P>
void skDecode(const std::uint8_t* sk, const std::uint8_t*& rho, const std::uint8_t*& key,
              const std::uint8_t*& tr, PolyVec<P::l>& s1, PolyVec<P::k>& s2,
              PolyVec<P::k>& t0) noexcept;

// FIPS 204, Algorithms 26 (sigEncode) and 27 (sigDecode): sigma = c~ || z || h, z given centred.
template <typename P>
void sigEncode(const std::uint8_t* c_tilde, const PolyVec<P::l>& z, const PolyVec<P::k>& h,
               std::uint8_t* sigma) noexcept;
// False when the hint is malformed. c~ is returned as a pointer into sigma.
template <typename P>
[[nodiscard]] bool sigDecode(const std::uint8_t* sigma, const std::uint8_t*& c_tilde,
                             PolyVec<P::l>& z, PolyVec<P::k>& h) noexcept;

// FIPS 204, Algorithm 28 (w1Encode): the commitment w1 (coefficients in
// [0, (q-1)/2gamma2 - 1]) for hashing.
template <typename P>
void w1Encode(const PolyVec<P::k>& w1, std::uint8_t* out) noexcept;

}  // namespace drelm::core::algo::mldsa
