#pragma once
// Polynomials of R_q = Z_q[X]/(X^256 + 1), vectors of them, and the number-theoretic transform
// (NTT, NTT_inverse) with the arithmetic in the NTT domain. Internal to the ML-DSA module.
//
// Coefficients are held as signed 32-bit values that are only partly reduced; each function
// states the range it accepts and the range it gives, so reductions run only where a bound
// would otherwise be exceeded. Products use Montgomery reduction (R = 2^32): the pointwise
// product of two NTT-domain polynomials carries a factor 2^-32, which NTT_inverse removes again.

#include <array>
#include <cstdint>

#include "base/secret.hpp"
#include "core/algo/mldsa/params.hpp"

namespace drelm::core::algo::mldsa {

using Poly = std::array<std::int32_t, kN>;
template <std::size_t Size>
using PolyVec = std::array<Poly, Size>;
template <std::size_t Rows, std::size_t Columns>
using PolyMatrix = std::array<PolyVec<Columns>, Rows>;

// Objects that hold secret values (a polynomial, a vector, a seed) are wiped with base's guard.
using base::WipeOnExit;

// FIPS 204, Algorithm 41 (NTT): the forward transform in place. Accepts |w_i| < 2^31 - 8q; gives
// |w_i| < max|w_i| + 8q. The output order is the standard's: bit-reversed evaluation points.
void NTT(Poly& w) noexcept;

// FIPS 204, Algorithm 42 (NTT^-1): the inverse transform in place, times 2^32 (undoing the factor
// 2^-32 of one pointwise product). Accepts |w_i| < q; gives |w_i| < q.
void NTT_inverse(Poly& w) noexcept;

// FIPS 204, Algorithm 45 (MultiplyNTT): out = a ∘ b * 2^-32 coefficient by coefficient. Accepts
// |a_i|, |b_i| < 9q; gives (-q, q).
void MultiplyNTT(const Poly& a, const Poly& b, Poly& out) noexcept;

// Algorithms 45 and 44 (MultiplyNTT, AddNTT) over a row: out = (Σ_j a_j ∘ b_j) * 2^-32.
// Accepts |a_ij| < q and |b_ij| < 9q with at most 8 terms; gives (-q, q).
void MultiplyAccumulateNTT(const Poly* a, const Poly* b, int terms, Poly& out) noexcept;

// Reduces every coefficient to [0, q), from any 32-bit value.
void freeze(Poly& w) noexcept;

// Reduces every coefficient to (-q, q) from any 32-bit value less 2^22.
void reduce(Poly& w) noexcept;

// The infinity norm check ||w||∞ < bound for coefficients given as representatives in (-q, q)
// of values whose centred form is wanted. Runs the whole polynomial whatever it finds.
[[nodiscard]] bool infinity_norm_below(const Poly& w, std::int32_t bound) noexcept;

template <std::size_t Size>
void NTT(PolyVec<Size>& v) noexcept {
    for (Poly& p : v) NTT(p);
}

template <std::size_t Size>
void NTT_inverse(PolyVec<Size>& v) noexcept {
    for (Poly& p : v) NTT_inverse(p);
}

template <std::size_t Size>
[[nodiscard]] bool infinity_norm_below(const PolyVec<Size>& v, std::int32_t bound) noexcept {
    bool below = true;
    for (const Poly& p : v) below &= infinity_norm_below(p, bound);
    return below;
}

// FIPS 204, Algorithm 48 (MatrixVectorNTT): out = Â ∘ v̂ row by row, times 2^-32.
template <std::size_t Rows, std::size_t Columns>
void MatrixVectorNTT(const PolyMatrix<Rows, Columns>& a, const PolyVec<Columns>& v,
                     PolyVec<Rows>& out) noexcept {
    for (std::size_t i = 0; i < Rows; ++i)
        MultiplyAccumulateNTT(a[i].data(), v.data(), static_cast<int>(Columns), out[i]);
}

}  // namespace drelm::core::algo::mldsa
