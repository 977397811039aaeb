/*
 * Signs a message digest with FORS, a few-time scheme of k Merkle trees with 2^a leaves each, and
 * recomputes the public key from such a signature. The digest is cut into k indices of a bits,
 * each choosing one leaf in its tree. Signing reveals that leaf's secret and queues its
 * authentication path as node jobs; the verifying side climbs the paths and hashes the k roots
 * together. Both sides must be given the same digest and an ADRS naming the same key pair.
 */
#include "core/algo/slhdsa/fors.hpp"

#include <cstring>
#include <vector>

#include "base/secret.hpp"
#include "core/algo/slhdsa/encoding.hpp"
#include "core/algo/slhdsa/node_jobs.hpp"
#include "core/algo/slhdsa/params.hpp"
#include "core/algo/slhdsa/xmss.hpp"

namespace drelm::core::algo::slhdsa {
namespace {

// FIPS 205, Algorithm 14 (fors_skGen): FORS secret value idx of the key pair ADRS names.
void fors_skGen(Hasher& hs, const Adrs& adrs, std::uint32_t idx, std::uint8_t* sk) {
    // Retyping clears the tree fields, so the index has to be set afterwards.
    Adrs skADRS = sibling_address(adrs, AddressType::ForsPrf);
    skADRS.setTreeIndex(idx);
    hs.PRF(skADRS, sk);
}

}  // namespace

// The last step of Algorithm 15 (fors_node).
void fors_parent(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, const std::uint8_t* children,
                 std::uint8_t* node) {
    // Children must be the two n-byte nodes side by side, left one first; i is the parent's own
    // index at height z.
    adrs.setTreeHeight(z);
    adrs.setTreeIndex(i);
    hs.H(adrs, children, node);
}

// FIPS 205, Algorithm 15 (fors_node), a level at a time: the 2^z leaves under the node first
// (their secret values, PRF, then F over them in place), then each level of parents from the one
// below, in place. The calls of one level are independent and go to the hasher together, in
// batches of kBatch.
void fors_node(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, std::uint8_t* node) {
    constexpr std::uint32_t kBatch = 32;
    const std::size_t n = hs.n();
    const std::uint32_t leaves = 1u << z;
    // Leaves are numbered across all k trees. For i = 3 and z = 2 they are 12 to 15, their parents
    // 6 and 7, and the node itself 3.
    const std::uint32_t first_leaf = i << z;
    std::vector<std::uint8_t> level(std::size_t{leaves} * n);
    Adrs addresses[kBatch];
    const std::uint8_t* in[kBatch];
    std::uint8_t* out[kBatch];
    for (std::uint32_t at = 0; at < leaves; at += kBatch) {
        const std::uint32_t count = leaves - at < kBatch ? leaves - at : kBatch;
        for (std::uint32_t k = 0; k < count; ++k) {
            addresses[k] = sibling_address(adrs, AddressType::ForsPrf);
            addresses[k].setTreeIndex(first_leaf + at + k);
            out[k] = level.data() + (at + k) * n;
            in[k] = out[k];
        }
        hs.PRF_many(count, addresses, out);
        for (std::uint32_t k = 0; k < count; ++k) {
            addresses[k] = adrs;
            addresses[k].setTreeHeight(0);
            addresses[k].setTreeIndex(first_leaf + at + k);
        }
        hs.F_many(count, addresses, in, out);
    }
    for (std::uint32_t height = 1; height <= z; ++height) {
        const std::uint32_t nodes = leaves >> height;
        for (std::uint32_t at = 0; at < nodes; at += kBatch) {
            const std::uint32_t count = nodes - at < kBatch ? nodes - at : kBatch;
            for (std::uint32_t k = 0; k < count; ++k) {
                addresses[k] = adrs;
                addresses[k].setTreeHeight(height);
                addresses[k].setTreeIndex((first_leaf >> height) + at + k);
                // Parent m reads slots 2m and 2m + 1 and writes slot m, so it can overwrite inputs
                // of its own or earlier calls but not of later ones. H_many therefore has to read
                // its inputs in ascending order or before writing.
                in[k] = level.data() + 2 * (at + k) * n;
                out[k] = level.data() + (at + k) * n;
            }
            hs.H_many(count, addresses, in, out);
        }
    }
    std::memcpy(node, level.data(), n);
    // Leaves ADRS naming the computed node, as fors_parent does.
    adrs.setTreeHeight(z);
    adrs.setTreeIndex(i);
}

// FIPS 205, Algorithm 16 (fors_sign).
void fors_sign(Hasher& hs, const std::uint8_t* md, Adrs& adrs, std::uint8_t* sig_fors,
               base::ThreadPool& pool) {
    const Params& p = hs.params();
    const std::size_t n = p.n;
    const auto a = static_cast<std::uint32_t>(p.a);
    std::uint32_t indices[kMaxK];
    base_2b(md, a, p.k, indices);
    std::vector<NodeJob> jobs;
    jobs.reserve(p.k * p.a);
    for (std::uint32_t i = 0; i < p.k; ++i) {
        // Each tree takes a + 1 values of n bytes: the revealed secret, then one sibling per level
        // from the leaf up.
        std::uint8_t* out = sig_fors + i * (a + 1) * n;
        fors_skGen(hs, adrs, (i << a) + indices[i], out);
        for (std::uint32_t j = 0; j < a; ++j) {
            // Flipping the lowest bit gives the sibling. With a = 12, i = 2 and index 5, level 0
            // needs node 8192 + 4 = 8196 and level 1 needs 4096 + 3 = 4099.
            const std::uint32_t s = (indices[i] >> j) ^ 1;
            jobs.push_back({NodeJob::Tree::Fors, adrs, (i << (a - j)) + s, j, out + (1 + j) * n});
        }
    }
    // Each job writes its own n-byte slot of the signature, so their order does not matter.
    compute_nodes(hs, jobs, pool);
}

// FIPS 205, Algorithm 17 (fors_pkFromSig).
void fors_pkFromSig(Hasher& hs, const std::uint8_t* sig_fors, const std::uint8_t* md, Adrs& adrs,
                    std::uint8_t* pk) {
    const Params& p = hs.params();
    const std::size_t n = p.n;
    const auto a = static_cast<std::uint32_t>(p.a);
    std::uint32_t indices[kMaxK];
    base_2b(md, a, p.k, indices);
    std::uint8_t roots[kMaxK * kMaxN];
    for (std::uint32_t i = 0; i < p.k; ++i) {
        const std::uint8_t* sk = sig_fors + i * (a + 1) * n;
        const std::uint8_t* auth = sk + n;
        // The leaf is hashed straight into its place in roots, and the climb then replaces it with
        // the tree's root.
        std::uint8_t* node = roots + i * n;
        adrs.setTreeHeight(0);
        adrs.setTreeIndex((i << a) + indices[i]);
        hs.F(adrs, sk, node);
        climb_auth_path(hs, indices[i], a, auth, adrs, node);
    }
    // The roots must lie in tree order without gaps, since they are compressed as one input of k *
    // n bytes.
    const Adrs forspkADRS = sibling_address(adrs, AddressType::ForsRoots);
    hs.T(forspkADRS, roots, p.k, pk);
}

}  // namespace drelm::core::algo::slhdsa
