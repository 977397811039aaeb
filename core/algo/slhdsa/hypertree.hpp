#pragma once
// The hypertree: d layers of XMSS trees, each tree signing the root of one below it, with the
// top tree's root as PK.root. Internal to the SLH-DSA module.

#include <cstdint>

#include "base/thread_pool.hpp"
#include "core/algo/slhdsa/hash.hpp"

namespace drelm::core::algo::slhdsa {

// FIPS 205, Algorithm 12 (ht_sign): the hypertree signature of the n-byte M by leaf idx_leaf of
// tree idx_tree on layer 0. The authentication paths of all d layers are computed first,
// together, on the pool.
void ht_sign(Hasher& hs, const std::uint8_t* M, std::uint64_t idx_tree, std::uint32_t idx_leaf,
             std::uint8_t* sig_ht, base::ThreadPool& pool);

// FIPS 205, Algorithm 13 (ht_verify): whether SIG_HT is a hypertree signature of M under PK.root.
[[nodiscard]] bool ht_verify(Hasher& hs, const std::uint8_t* M, const std::uint8_t* sig_ht,
                             std::uint64_t idx_tree, std::uint32_t idx_leaf, const std::uint8_t* pk_root);

}  // namespace drelm::core::algo::slhdsa
