#pragma once
// The implementations behind the transforms, the NTT-domain products, the coefficient-wise steps
// of the algorithms and the rejection samplers: portable code, and AVX2 code chosen at run time
// on processors that have it. Both keep the ranges that poly.hpp states and give identical
// results (MultiplyAccumulateNTT the same values mod q). poly_ops.hpp chooses between them.
// Internal to the ML-DSA module.

#include <cstddef>
#include <cstdint>

#include "core/algo/mldsa/poly.hpp"

namespace drelm::core::algo::mldsa {

// Whether the AVX2 code runs (see keccak::use_avx2).
[[nodiscard]] bool avx2_available() noexcept;

// The same functions in both namespaces; see poly_ops.hpp for what each does. The AVX2 ones
// carry their target in the declaration too: a template keeps the attributes it was first
// declared with.
#define DRELM_MLDSA_KERNELS(A)                                                                       \
    A void NTT(Poly& w) noexcept; \
    A void NTT_inverse(Poly& w) noexcept; \
    A void MultiplyNTT(const Poly& a, const Poly& b, Poly& out) noexcept; \
    A void MultiplyAccumulateNTT(const Poly* a, const Poly* b, int terms, Poly& out) noexcept; \
    template <std::int32_t Gamma2> \
    A void commitment(Poly& w, Poly& w1) noexcept; \
    A void add_centred(const Poly& y, Poly& cs1) noexcept; \
    template <std::int32_t Gamma2> \
    A bool subtract_low_bits_reach(const Poly& w, Poly& cs2, std::int32_t limit) noexcept; \
    template <std::int32_t Gamma2> \
    A int make_hints(const Poly& r, const Poly& ct0, Poly& h) noexcept; \
    template <std::int32_t Gamma2> \
    A void use_hints(const Poly& h, Poly& w) noexcept; \
    A void power2round(Poly& t, const Poly& s2, Poly& t0) noexcept; \
    A bool infinity_norm_below(const Poly& w, std::int32_t bound) noexcept; \
    A int rej_uniform(Poly& a, int j, const std::uint8_t* bytes, std::size_t size) noexcept; \
    template <int Eta> \
    A int rej_bounded(Poly& a, int j, const std::uint8_t* bytes, std::size_t size) noexcept; \
    template <std::int32_t Gamma1> \
    A void unpack_mask(const std::uint8_t* v, Poly& y) noexcept; \
    template <int Eta> \
    A void unpack_eta(const std::uint8_t* v, Poly& s) noexcept; \
    A void unpack_t0(const std::uint8_t* v, Poly& t0) noexcept;

namespace portable {
DRELM_MLDSA_KERNELS()
}  // namespace portable

// Only to be called when avx2_available().
namespace avx2 {
DRELM_MLDSA_KERNELS(__attribute__((target("avx2"))))
}  // namespace avx2

#undef DRELM_MLDSA_KERNELS

// The instantiations of the templates over gamma2, for the files that define them (ML-DSA-65
// and -87 share theirs).
#define DRELM_MLDSA_GAMMA2_KERNELS(G)                                                     \
    template void commitment<G>(Poly&, Poly&) noexcept;                                  \
    template bool subtract_low_bits_reach<G>(const Poly&, Poly&, std::int32_t) noexcept; \
    template int make_hints<G>(const Poly&, const Poly&, Poly&) noexcept;                \
    template void use_hints<G>(const Poly&, Poly&) noexcept;

}  // namespace drelm::core::algo::mldsa
