#include "core/algo/slhdsa/hypertree.hpp"

#include <vector>

#include <openssl/crypto.h>

#include "core/algo/slhdsa/node_jobs.hpp"
#include "core/algo/slhdsa/params.hpp"
#include "core/algo/slhdsa/xmss.hpp"

namespace drelm::core::algo::slhdsa {
namespace {

// One step up the hypertree, shared by Algorithms 12 and 13: the tree just signed is leaf
// idx_leaf of tree idx_tree on layer j.
void climb_layer(const Params& p, std::uint32_t j, std::uint64_t& idx_tree, std::uint32_t& idx_leaf,
                 Adrs& adrs) {
    idx_leaf = static_cast<std::uint32_t>(idx_tree & ((std::uint64_t{1} << p.hp) - 1));
    idx_tree >>= p.hp;
    adrs.setLayerAddress(j);
    adrs.setTreeAddress(idx_tree);
}

}  // namespace

// FIPS 205, Algorithm 12 (ht_sign). The authentication paths do not depend on the message, so
// they are computed ahead, all layers at once; the loop is then the standard's.
void ht_sign(Hasher& hs, const std::uint8_t* M, std::uint64_t idx_tree, std::uint32_t idx_leaf,
             std::uint8_t* sig_ht, base::ThreadPool& pool) {
    const Params& p = hs.params();
    const std::size_t xmss_bytes = p.xmss_signature_bytes();
    const std::size_t wots_bytes = p.len() * p.n;
    {
        std::vector<NodeJob> jobs;
        jobs.reserve(p.d * p.hp);
        std::uint64_t tree = idx_tree;
        std::uint32_t leaf = idx_leaf;
        Adrs adrs;
        adrs.setTreeAddress(tree);
        xmss_auth_path(p, leaf, adrs, sig_ht + wots_bytes, jobs);
        for (std::uint32_t j = 1; j < p.d; ++j) {
            climb_layer(p, j, tree, leaf, adrs);
            xmss_auth_path(p, leaf, adrs, sig_ht + j * xmss_bytes + wots_bytes, jobs);
        }
        compute_nodes(hs, jobs, pool);
    }
    Adrs adrs;
    adrs.setTreeAddress(idx_tree);
    xmss_sign(hs, M, idx_leaf, adrs, sig_ht);
    std::uint8_t root[kMaxN];
    xmss_pkFromSig(hs, idx_leaf, sig_ht, M, adrs, root);
    for (std::uint32_t j = 1; j < p.d; ++j) {
        climb_layer(p, j, idx_tree, idx_leaf, adrs);
        std::uint8_t* sig_tmp = sig_ht + j * xmss_bytes;
        xmss_sign(hs, root, idx_leaf, adrs, sig_tmp);
        if (j < p.d - 1) xmss_pkFromSig(hs, idx_leaf, sig_tmp, root, adrs, root);
    }
}

// FIPS 205, Algorithm 13 (ht_verify).
bool ht_verify(Hasher& hs, const std::uint8_t* M, const std::uint8_t* sig_ht, std::uint64_t idx_tree,
               std::uint32_t idx_leaf, const std::uint8_t* pk_root) {
    const Params& p = hs.params();
    const std::size_t xmss_bytes = p.xmss_signature_bytes();
    Adrs adrs;
    adrs.setTreeAddress(idx_tree);
    std::uint8_t node[kMaxN];
    xmss_pkFromSig(hs, idx_leaf, sig_ht, M, adrs, node);
    for (std::uint32_t j = 1; j < p.d; ++j) {
        climb_layer(p, j, idx_tree, idx_leaf, adrs);
        xmss_pkFromSig(hs, idx_leaf, sig_ht + j * xmss_bytes, node, adrs, node);
    }
    // Public values both: an ordinary comparison would do, a constant-time one costs nothing.
    return CRYPTO_memcmp(node, pk_root, p.n) == 0;
}

}  // namespace drelm::core::algo::slhdsa
