#pragma once
// FORS, the few-time signature that signs the message digest: k Merkle trees of height a over
// secret values, one revealed leaf per tree. Internal to the SLH-DSA module.

#include <cstdint>

#include "base/thread_pool.hpp"
#include "core/algo/slhdsa/address.hpp"
#include "core/algo/slhdsa/hash.hpp"

namespace drelm::core::algo::slhdsa {

// FIPS 205, Algorithm 15 (fors_node): node i at height z of the FORS forest of ADRS (indices
// run across all k trees).
void fors_node(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, std::uint8_t* node);

// The last step of Algorithm 15: node i at height z from its two children (2n bytes).
void fors_parent(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, const std::uint8_t* children,
                 std::uint8_t* node);

// FIPS 205, Algorithm 16 (fors_sign): the FORS signature of the message digest md, per tree the
// revealed secret value and its authentication path. The k * a path nodes are computed
// together, on the pool.
void fors_sign(Hasher& hs, const std::uint8_t* md, Adrs& adrs, std::uint8_t* sig_fors,
               base::ThreadPool& pool);

// FIPS 205, Algorithm 17 (fors_pkFromSig): the FORS public key a FORS signature of md implies.
void fors_pkFromSig(Hasher& hs, const std::uint8_t* sig_fors, const std::uint8_t* md, Adrs& adrs,
                    std::uint8_t* pk);

}  // namespace drelm::core::algo::slhdsa
