/*
 * Builds the nodes of a Merkle tree over WOTS+ public keys and recomputes the root that a
 * signature implies. Signing comes in two halves: xmss_auth_path only queues the sibling nodes as
 * jobs, and xmss_sign writes the WOTS+ part that stands before them. The functions that hash
 * rewrite the caller's Adrs as they go, so its type and indices must be set again before each new
 * use.
 */
#include "core/algo/slhdsa/xmss.hpp"

#include <cstring>

#include "core/algo/slhdsa/wots.hpp"

namespace drelm::core::algo::slhdsa {

// The last step of Algorithm 9 (xmss_node).
void xmss_parent(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, const std::uint8_t* children,
                 std::uint8_t* node) {
    // The type goes first because changing it clears the fields after it, height and index among
    // them.
    adrs.setTypeAndClear(AddressType::Tree);
    adrs.setTreeHeight(z);
    adrs.setTreeIndex(i);
    hs.H(adrs, children, node);
}

// FIPS 205, Algorithm 9 (xmss_node).
void xmss_node(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, std::uint8_t* node) {
    // Node i at height z covers leaves i * 2^z up to (i + 1) * 2^z - 1: node 1 at height 2 has
    // children 2 and 3, and so leaves 4 to 7.
    if (z == 0) {
        adrs.setTypeAndClear(AddressType::WotsHash);
        adrs.setKeyPairAddress(i);
        wots_pkGen(hs, adrs, node);
        return;
    }
    const std::size_t n = hs.n();
    std::uint8_t children[2 * kMaxN];
    xmss_node(hs, 2 * i, z - 1, adrs, children);
    xmss_node(hs, 2 * i + 1, z - 1, adrs, children + n);
    xmss_parent(hs, i, z, adrs, children, node);
}

// FIPS 205, Algorithm 10 (xmss_sign), lines 1-4.
void xmss_auth_path(const Params& p, std::uint32_t idx, const Adrs& adrs, std::uint8_t* auth,
                    std::vector<NodeJob>& jobs) {
    for (std::uint32_t j = 0; j < p.hp; ++j) {
        // Flipping the lowest bit names the sibling: idx 5 gives nodes 4, 3 and 0 at heights 0, 1
        // and 2.
        const std::uint32_t k = (idx >> j) ^ 1;
        jobs.push_back({NodeJob::Tree::Xmss, adrs, k, j, auth + j * p.n});
    }
}

// FIPS 205, Algorithm 10 (xmss_sign), lines 5-8.
void xmss_sign(Hasher& hs, const std::uint8_t* M, std::uint32_t idx, Adrs& adrs, std::uint8_t* sig) {
    adrs.setTypeAndClear(AddressType::WotsHash);
    adrs.setKeyPairAddress(idx);
    wots_sign(hs, M, adrs, sig);
}

void climb_auth_path(Hasher& hs, std::uint32_t leaf, std::uint32_t height, const std::uint8_t* auth,
                     Adrs& adrs, std::uint8_t* node) {
    const std::size_t n = hs.n();
    std::uint8_t pair[2 * kMaxN];
    for (std::uint32_t k = 0; k < height; ++k) {
        adrs.setTreeHeight(k + 1);
        // With leaf and tree index 5, the node is the right child, then left, then right, and the
        // tree index goes 2, 1, 0.
        if (((leaf >> k) & 1) == 0) {
            adrs.setTreeIndex(adrs.getTreeIndex() / 2);
            std::memcpy(pair, node, n);
            std::memcpy(pair + n, auth + k * n, n);
        } else {
            adrs.setTreeIndex((adrs.getTreeIndex() - 1) / 2);
            std::memcpy(pair, auth + k * n, n);
            std::memcpy(pair + n, node, n);
        }
        hs.H(adrs, pair, node);
    }
}

// FIPS 205, Algorithm 11 (xmss_pkFromSig).
void xmss_pkFromSig(Hasher& hs, std::uint32_t idx, const std::uint8_t* sig, const std::uint8_t* M,
                    Adrs& adrs, std::uint8_t* root) {
    const Params& p = hs.params();
    const std::size_t n = p.n;
    adrs.setTypeAndClear(AddressType::WotsHash);
    adrs.setKeyPairAddress(idx);
    wots_pkFromSig(hs, sig, M, adrs, root);
    adrs.setTypeAndClear(AddressType::Tree);
    // The climb only halves this index, so it must hold the leaf's own position first.
    adrs.setTreeIndex(idx);
    climb_auth_path(hs, idx, p.hp, sig + p.len() * n, adrs, root);
}

}  // namespace drelm::core::algo::slhdsa
