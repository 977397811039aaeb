#pragma once
// WOTS+, the one-time signature at the leaves of every XMSS tree: a key pair's public key, the
// signature of an n-byte message and the public key a signature implies. Internal to the
// SLH-DSA module.

#include <cstdint>

#include "core/algo/slhdsa/address.hpp"
#include "core/algo/slhdsa/hash.hpp"

namespace drelm::core::algo::slhdsa {

// FIPS 205, Algorithm 6 (wots_pkGen): the n-byte WOTS+ public key of the key pair ADRS names.
void wots_pkGen(Hasher& hs, Adrs& adrs, std::uint8_t* pk);

// FIPS 205, Algorithm 7 (wots_sign): the WOTS+ signature (len * n bytes) of the n-byte message M.
void wots_sign(Hasher& hs, const std::uint8_t* M, Adrs& adrs, std::uint8_t* sig);

// FIPS 205, Algorithm 8 (wots_pkFromSig): the WOTS+ public key a signature of M implies.
void wots_pkFromSig(Hasher& hs, const std::uint8_t* sig, const std::uint8_t* M, Adrs& adrs,
                    std::uint8_t* pk);

}  // namespace drelm::core::algo::slhdsa
