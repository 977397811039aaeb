#pragma once
// The implementations behind NTT, NTT_inverse, MultiplyNTT and MultiplyAccumulateNTT: portable
// code, and AVX2 code chosen at run time on processors that have it. Both keep the ranges that
// poly.hpp states; NTT, NTT_inverse and MultiplyNTT give identical results, and
// MultiplyAccumulateNTT gives the same values mod q. Internal to the ML-DSA module.

#include "core/algo/mldsa/poly.hpp"

namespace drelm::core::algo::mldsa {

// Whether the AVX2 code runs (see keccak::use_avx2).
[[nodiscard]] bool avx2_available() noexcept;

namespace portable {
void NTT(Poly& w) noexcept;
void NTT_inverse(Poly& w) noexcept;
void MultiplyNTT(const Poly& a, const Poly& b, Poly& out) noexcept;
void MultiplyAccumulateNTT(const Poly* a, const Poly* b, int terms, Poly& out) noexcept;
}  // namespace portable

// Only to be called when avx2_available().
namespace avx2 {
void NTT(Poly& w) noexcept;
void NTT_inverse(Poly& w) noexcept;
void MultiplyNTT(const Poly& a, const Poly& b, Poly& out) noexcept;
void MultiplyAccumulateNTT(const Poly* a, const Poly* b, int terms, Poly& out) noexcept;
}  // namespace avx2

}  // namespace drelm::core::algo::mldsa
