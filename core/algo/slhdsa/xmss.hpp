#pragma once
// XMSS, the Merkle trees of h' levels over WOTS+ key pairs that make up each hypertree layer:
// tree nodes, signatures and the root a signature implies. Internal to the SLH-DSA module.

#include <cstdint>
#include <vector>

#include "core/algo/slhdsa/address.hpp"
#include "core/algo/slhdsa/hash.hpp"
#include "core/algo/slhdsa/node_jobs.hpp"
#include "core/algo/slhdsa/params.hpp"

namespace drelm::core::algo::slhdsa {

// FIPS 205, Algorithm 9 (xmss_node): node i at height z of the XMSS tree ADRS names.
void xmss_node(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, std::uint8_t* node);

// The last step of Algorithm 9: node i at height z from its two children (2n bytes).
void xmss_parent(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, const std::uint8_t* children,
                 std::uint8_t* node);

// FIPS 205, Algorithm 10 (xmss_sign), lines 1-4: the nodes of the authentication path of leaf
// idx in the XMSS tree adrs names, appended to `jobs` for compute_nodes, to land in auth.
void xmss_auth_path(const Params& p, std::uint32_t idx, const Adrs& adrs, std::uint8_t* auth,
                    std::vector<NodeJob>& jobs);

// FIPS 205, Algorithm 10 (xmss_sign), lines 5-8: the WOTS+ signature of M by leaf idx at the start
// of sig. The authentication path that follows it is xmss_auth_path's, computed ahead.
void xmss_sign(Hasher& hs, const std::uint8_t* M, std::uint32_t idx, Adrs& adrs, std::uint8_t* sig);

// FIPS 205, Algorithm 11 (xmss_pkFromSig): the XMSS root an XMSS signature of M by leaf idx
// implies.
void xmss_pkFromSig(Hasher& hs, std::uint32_t idx, const std::uint8_t* sig, const std::uint8_t* M,
                    Adrs& adrs, std::uint8_t* root);

// The climb from a leaf to the root of its tree shared by Algorithms 11 and 17: at each of
// `height` levels the node is hashed with its authentication-path sibling, on the side the leaf
// index's bit names. ADRS holds the leaf's tree index on entry (its tree height is set here).
void climb_auth_path(Hasher& hs, std::uint32_t leaf, std::uint32_t height, const std::uint8_t* auth,
                     Adrs& adrs, std::uint8_t* node);

}  // namespace drelm::core::algo::slhdsa
