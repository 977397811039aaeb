#pragma once
// Pseudorandom sampling of ML-DSA from SHAKE: the matrix A (ExpandA, RejNTTPoly), the secret
// vectors (ExpandS, RejBoundedPoly), the masking vector y (ExpandMask) and the challenge
// polynomial (SampleInBall). Internal to the ML-DSA module.
//
// The samplers leave their stack buffers (squeezed bytes, seeds) as they are, secret ones
// included: every entry point of the module ends by wiping the stack below its own frame, which
// covers them all at once.

#include <cstdint>

#include "core/algo/mldsa/params.hpp"
#include "core/algo/mldsa/poly.hpp"

namespace drelm::core::algo::mldsa {

// FIPS 204, Algorithm 30 (RejNTTPoly): a polynomial with uniform coefficients in [0, q), read as
// an NTT-domain value, from the 34-byte seed rho || s || r.
void RejNTTPoly(const std::uint8_t* seed, Poly& a) noexcept;

// FIPS 204, Algorithm 31 (RejBoundedPoly): a polynomial with uniform coefficients in
// [-eta, eta] from the 66-byte seed rho' || r.
template <int Eta>
void RejBoundedPoly(const std::uint8_t* seed, Poly& a) noexcept;

// FIPS 204, Algorithm 29 (SampleInBall): the challenge, tau coefficients of +-1 and the rest 0,
// from the commitment hash c~ of lambda/4 bytes.
template <int Tau, std::size_t CTildeSize>
void SampleInBall(const std::uint8_t* c_tilde, Poly& c) noexcept;

// FIPS 204, Algorithm 32 (ExpandA): the k x l matrix A-hat in the NTT domain from rho (32 bytes).
template <typename P>
void ExpandA(const std::uint8_t* rho, PolyMatrix<P::k, P::l>& a) noexcept;

// FIPS 204, Algorithm 33 (ExpandS): s1 and s2 from rho' (64 bytes).
template <typename P>
void ExpandS(const std::uint8_t* rho_prime, PolyVec<P::l>& s1, PolyVec<P::k>& s2) noexcept;

// FIPS 204, Algorithm 34 (ExpandMask): y with coefficients in [-gamma1 + 1, gamma1] from rho''
// (64 bytes) and the counter kappa.
template <typename P>
void ExpandMask(const std::uint8_t* rho_prime2, int kappa, PolyVec<P::l>& y) noexcept;

}  // namespace drelm::core::algo::mldsa
