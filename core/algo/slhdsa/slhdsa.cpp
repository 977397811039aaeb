// SLH-DSA, one function per algorithm of FIPS 205 and named as there, so the code can be read
// side by side with the standard's pseudocode. Byte strings are handled as raw pointers into
// caller-owned buffers; the only allocations are the job lists of the parallel node computation,
// once per operation, never inside the hashing.

#include "core/algo/slhdsa/slhdsa.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/algo/slhdsa/address.hpp"
#include "core/algo/slhdsa/hash.hpp"
#include "core/algo/slhdsa/params.hpp"

namespace drelm::core::algo::slhdsa {

std::size_t n(ParameterSet set) { return params(set).n; }
std::size_t public_key_size(ParameterSet set) { return params(set).public_key_bytes(); }
std::size_t secret_key_size(ParameterSet set) { return params(set).secret_key_bytes(); }
std::size_t signature_size(ParameterSet set) { return params(set).signature_bytes(); }

namespace {

// Overwrites a secret on the stack once the function that holds it is done with it.
template <typename T>
struct WipeOnExit {
    T& target;
    ~WipeOnExit() { OPENSSL_cleanse(&target, sizeof target); }
};

// Big-endian integer of the first `size` bytes (at most 8).
std::uint64_t toInt(const std::uint8_t* x, std::size_t size) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < size; ++i) total = total << 8 | x[i];
    return total;
}

// Algorithm 4: the first out_len digits of base 2^b of the byte string X.
void base_2b(const std::uint8_t* X, unsigned b, std::size_t out_len, std::uint32_t* baseb) {
    std::size_t in = 0;
    unsigned bits = 0;
    std::uint32_t total = 0;
    for (std::size_t out = 0; out < out_len; ++out) {
        while (bits < b) {
            total = total << 8 | X[in];
            ++in;
            bits += 8;
        }
        bits -= b;
        baseb[out] = (total >> bits) & ((1u << b) - 1);
    }
}

// Algorithm 5: s iterations of F on X, starting at chain position i.
void chain(Hasher& hs, const std::uint8_t* X, std::uint32_t i, std::uint32_t s, Adrs& adrs,
           std::uint8_t* out) {
    if (out != X) std::memcpy(out, X, hs.n());
    for (std::uint32_t j = i; j < i + s; ++j) {
        adrs.setHashAddress(j);
        hs.F(adrs, out, out);
    }
}

// A copy of ADRS retyped to `type` for the same key pair: the address of a key pair's secret
// values (PRF) or of the compression of its public values (PK, ROOTS).
Adrs sibling_address(const Adrs& adrs, AddressType type) {
    Adrs out = adrs;
    out.setTypeAndClear(type);
    out.setKeyPairAddress(adrs.getKeyPairAddress());
    return out;
}

// The message digits of a WOTS+ signature followed by those of its checksum (shared by
// Algorithms 7 and 8).
void wots_digits(const Params& p, const std::uint8_t* M, std::uint32_t* msg) {
    base_2b(M, static_cast<unsigned>(p.lg_w), p.len1(), msg);
    std::uint32_t csum = 0;
    for (std::size_t i = 0; i < p.len1(); ++i) csum += static_cast<std::uint32_t>(Params::w - 1) - msg[i];
    csum <<= (8 - ((Params::len2 * p.lg_w) % 8)) % 8;
    const std::uint8_t csum_bytes[2] = {static_cast<std::uint8_t>(csum >> 8), static_cast<std::uint8_t>(csum)};
    base_2b(csum_bytes, static_cast<unsigned>(p.lg_w), Params::len2, msg + p.len1());
}

// The secret half shared by Algorithms 6 and 7: chain i of the key pair ADRS names starts at
// its secret value PRF(PK.seed, SK.seed, skADRS) and runs steps[i] steps (w - 1, to the public
// value, when `steps` is null); the chain ends land in out, n bytes each.
void wots_chains_from_secret(Hasher& hs, Adrs& adrs, const std::uint32_t* steps, std::uint8_t* out) {
    const Params& p = hs.params();
    Adrs skADRS = sibling_address(adrs, AddressType::WotsPrf);
    std::uint8_t sk[max_n];
    WipeOnExit<decltype(sk)> wipe_sk{sk};
    for (std::uint32_t i = 0; i < p.len(); ++i) {
        skADRS.setChainAddress(i);
        hs.PRF(skADRS, sk);
        adrs.setChainAddress(i);
        chain(hs, sk, 0, steps != nullptr ? steps[i] : Params::w - 1, adrs, out + i * p.n);
    }
}

// Algorithm 6: the WOTS+ public key of the key pair ADRS names.
void wots_pkGen(Hasher& hs, Adrs& adrs, std::uint8_t* pk) {
    std::uint8_t tmp[max_len * max_n];
    wots_chains_from_secret(hs, adrs, nullptr, tmp);
    const Adrs wotspkADRS = sibling_address(adrs, AddressType::WotsPk);
    hs.T(wotspkADRS, tmp, hs.params().len(), pk);
}

// Algorithm 7: the WOTS+ signature of the n-byte message M.
void wots_sign(Hasher& hs, const std::uint8_t* M, Adrs& adrs, std::uint8_t* sig) {
    std::uint32_t msg[max_len];
    wots_digits(hs.params(), M, msg);
    wots_chains_from_secret(hs, adrs, msg, sig);
}

// Algorithm 8: the WOTS+ public key a signature of M implies.
void wots_pkFromSig(Hasher& hs, const std::uint8_t* sig, const std::uint8_t* M, Adrs& adrs,
                    std::uint8_t* pk) {
    const Params& p = hs.params();
    std::uint32_t msg[max_len];
    wots_digits(p, M, msg);
    std::uint8_t tmp[max_len * max_n];
    for (std::uint32_t i = 0; i < p.len(); ++i) {
        adrs.setChainAddress(i);
        chain(hs, sig + i * p.n, msg[i], static_cast<std::uint32_t>(Params::w - 1) - msg[i], adrs,
              tmp + i * p.n);
    }
    const Adrs wotspkADRS = sibling_address(adrs, AddressType::WotsPk);
    hs.T(wotspkADRS, tmp, p.len(), pk);
}

// The last step of Algorithm 9: node i at height z from its two children.
void xmss_parent(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, const std::uint8_t* children,
                 std::uint8_t* node) {
    adrs.setTypeAndClear(AddressType::Tree);
    adrs.setTreeHeight(z);
    adrs.setTreeIndex(i);
    hs.H(adrs, children, node);
}

// Algorithm 9: node i at height z of the XMSS tree ADRS names.
void xmss_node(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, std::uint8_t* node) {
    if (z == 0) {
        adrs.setTypeAndClear(AddressType::WotsHash);
        adrs.setKeyPairAddress(i);
        wots_pkGen(hs, adrs, node);
        return;
    }
    const std::size_t n = hs.n();
    std::uint8_t children[2 * max_n];
    xmss_node(hs, 2 * i, z - 1, adrs, children);
    xmss_node(hs, 2 * i + 1, z - 1, adrs, children + n);
    xmss_parent(hs, i, z, adrs, children, node);
}

// A node computation handed to compute_nodes: node i at height z of the XMSS tree (Algorithm 9)
// or of the FORS forest (Algorithm 15) that adrs names, to be written to out.
struct NodeJob {
    enum class Tree : std::uint8_t { Xmss, Fors };
    Tree tree;
    Adrs adrs;
    std::uint32_t i;
    std::uint32_t z;
    std::uint8_t* out;
};

// Computes a list of independent node jobs, in parallel (defined after Algorithm 15).
void compute_nodes(const Hasher& hs, const std::vector<NodeJob>& jobs);

// Algorithm 10, lines 1-4: the nodes of the authentication path of leaf idx in the XMSS tree
// adrs names, as jobs for compute_nodes, to land in auth.
void xmss_auth_path(const Params& p, std::uint32_t idx, const Adrs& adrs, std::uint8_t* auth,
                    std::vector<NodeJob>& jobs) {
    for (std::uint32_t j = 0; j < p.hp; ++j) {
        const std::uint32_t k = (idx >> j) ^ 1;
        jobs.push_back({NodeJob::Tree::Xmss, adrs, k, j, auth + j * p.n});
    }
}

// Algorithm 10, lines 5-8: the XMSS signature of M by leaf idx, WOTS+ signature then
// authentication path. The path must already be in place at the end of sig: ht_sign computes
// the paths of all layers ahead (they do not depend on the message), in parallel.
void xmss_sign(Hasher& hs, const std::uint8_t* M, std::uint32_t idx, Adrs& adrs, std::uint8_t* sig) {
    adrs.setTypeAndClear(AddressType::WotsHash);
    adrs.setKeyPairAddress(idx);
    wots_sign(hs, M, adrs, sig);
}

// The climb from a leaf to the root of its tree shared by Algorithms 11 and 17: at each height
// the node is hashed with its authentication-path sibling, on the side the leaf index's bit
// names. ADRS holds the leaf's tree index on entry (its tree height is set here).
void climb_auth_path(Hasher& hs, std::uint32_t leaf, std::uint32_t height, const std::uint8_t* auth,
                     Adrs& adrs, std::uint8_t* node) {
    const std::size_t n = hs.n();
    std::uint8_t pair[2 * max_n];
    for (std::uint32_t k = 0; k < height; ++k) {
        adrs.setTreeHeight(k + 1);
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

// Algorithm 11: the XMSS root an XMSS signature of M by leaf idx implies.
void xmss_pkFromSig(Hasher& hs, std::uint32_t idx, const std::uint8_t* sig, const std::uint8_t* M,
                    Adrs& adrs, std::uint8_t* root) {
    const Params& p = hs.params();
    const std::size_t n = p.n;
    adrs.setTypeAndClear(AddressType::WotsHash);
    adrs.setKeyPairAddress(idx);
    wots_pkFromSig(hs, sig, M, adrs, root);
    adrs.setTypeAndClear(AddressType::Tree);
    adrs.setTreeIndex(idx);
    climb_auth_path(hs, idx, p.hp, sig + p.len() * n, adrs, root);
}

// One step up the hypertree, shared by Algorithms 12 and 13: the tree just signed is leaf
// idx_leaf of tree idx_tree on layer j.
void climb_layer(const Params& p, std::uint32_t j, std::uint64_t& idx_tree, std::uint32_t& idx_leaf,
                 Adrs& adrs) {
    idx_leaf = static_cast<std::uint32_t>(idx_tree & ((std::uint64_t{1} << p.hp) - 1));
    idx_tree >>= p.hp;
    adrs.setLayerAddress(j);
    adrs.setTreeAddress(idx_tree);
}

// Algorithm 12: the hypertree signature of M by leaf idx_leaf of tree idx_tree on layer 0.
// The authentication paths of all d layers are computed first, together; the loop is then the
// standard's.
void ht_sign(Hasher& hs, const std::uint8_t* M, std::uint64_t idx_tree, std::uint32_t idx_leaf,
             std::uint8_t* sig_ht) {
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
        compute_nodes(hs, jobs);
    }
    Adrs adrs;
    adrs.setTreeAddress(idx_tree);
    xmss_sign(hs, M, idx_leaf, adrs, sig_ht);
    std::uint8_t root[max_n];
    xmss_pkFromSig(hs, idx_leaf, sig_ht, M, adrs, root);
    for (std::uint32_t j = 1; j < p.d; ++j) {
        climb_layer(p, j, idx_tree, idx_leaf, adrs);
        std::uint8_t* sig_tmp = sig_ht + j * xmss_bytes;
        xmss_sign(hs, root, idx_leaf, adrs, sig_tmp);
        if (j < p.d - 1) xmss_pkFromSig(hs, idx_leaf, sig_tmp, root, adrs, root);
    }
}

// Algorithm 13: whether SIG_HT is a hypertree signature of M under PK.root.
bool ht_verify(Hasher& hs, const std::uint8_t* M, const std::uint8_t* sig_ht, std::uint64_t idx_tree,
               std::uint32_t idx_leaf, const std::uint8_t* pk_root) {
    const Params& p = hs.params();
    const std::size_t xmss_bytes = p.xmss_signature_bytes();
    Adrs adrs;
    adrs.setTreeAddress(idx_tree);
    std::uint8_t node[max_n];
    xmss_pkFromSig(hs, idx_leaf, sig_ht, M, adrs, node);
    for (std::uint32_t j = 1; j < p.d; ++j) {
        climb_layer(p, j, idx_tree, idx_leaf, adrs);
        xmss_pkFromSig(hs, idx_leaf, sig_ht + j * xmss_bytes, node, adrs, node);
    }
    // Public values both: an ordinary comparison would do, a constant-time one costs nothing.
    return CRYPTO_memcmp(node, pk_root, p.n) == 0;
}

// Algorithm 14: FORS secret value idx of the key pair ADRS names.
void fors_skGen(Hasher& hs, const Adrs& adrs, std::uint32_t idx, std::uint8_t* sk) {
    Adrs skADRS = sibling_address(adrs, AddressType::ForsPrf);
    skADRS.setTreeIndex(idx);
    hs.PRF(skADRS, sk);
}

// The last step of Algorithm 15: node i at height z from its two children.
void fors_parent(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, const std::uint8_t* children,
                 std::uint8_t* node) {
    adrs.setTreeHeight(z);
    adrs.setTreeIndex(i);
    hs.H(adrs, children, node);
}

// Algorithm 15: node i at height z of the FORS forest of ADRS (indices run across all k trees).
void fors_node(Hasher& hs, std::uint32_t i, std::uint32_t z, Adrs& adrs, std::uint8_t* node) {
    if (z == 0) {
        std::uint8_t sk[max_n];
        WipeOnExit<decltype(sk)> wipe_sk{sk};
        fors_skGen(hs, adrs, i, sk);
        adrs.setTreeHeight(0);
        adrs.setTreeIndex(i);
        hs.F(adrs, sk, node);
        return;
    }
    const std::size_t n = hs.n();
    std::uint8_t children[2 * max_n];
    fors_node(hs, 2 * i, z - 1, adrs, children);
    fors_node(hs, 2 * i + 1, z - 1, adrs, children + n);
    fors_parent(hs, i, z, adrs, children, node);
}

// Below this height a node job is computed whole by one thread; a higher node is split into the
// nodes at this height, computed as jobs of their own, and finished from them afterwards. An
// XMSS leaf costs some 20 times a whole FORS subtree of the same height, hence the two values.
constexpr std::uint32_t split_height(NodeJob::Tree tree) { return tree == NodeJob::Tree::Xmss ? 4 : 9; }

// Computes the independent nodes of `jobs` on up to one thread per core, each thread with its own
// copy of the hasher. The calling thread takes part, so when no thread can be started it simply
// computes them all: the result never depends on how many helped.
void compute_nodes(const Hasher& hs, const std::vector<NodeJob>& jobs) {
    const std::size_t n = hs.n();
    // Split the high nodes; `pieces` are the jobs actually run.
    std::size_t scratch_size = 0;
    for (const NodeJob& job : jobs) {
        if (job.z > split_height(job.tree)) scratch_size += (std::size_t{1} << (job.z - split_height(job.tree))) * n;
    }
    std::vector<std::uint8_t> scratch(scratch_size);
    std::vector<NodeJob> pieces;
    std::uint8_t* free = scratch.data();
    for (const NodeJob& job : jobs) {
        const std::uint32_t low = split_height(job.tree);
        if (job.z <= low) {
            pieces.push_back(job);
            continue;
        }
        const std::uint32_t count = 1u << (job.z - low);
        for (std::uint32_t c = 0; c < count; ++c) {
            pieces.push_back({job.tree, job.adrs, (job.i << (job.z - low)) + c, low, free + c * n});
        }
        free += count * n;
    }
    // The costliest first, so that no thread is left with a long job at the end.
    std::stable_sort(pieces.begin(), pieces.end(), [](const NodeJob& x, const NodeJob& y) {
        return (x.tree == NodeJob::Tree::Xmss) != (y.tree == NodeJob::Tree::Xmss)
                   ? x.tree == NodeJob::Tree::Xmss
                   : x.z > y.z;
    });

    std::atomic<std::size_t> next{0};
    auto work = [&] {
        Hasher local(hs);
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces.size();) {
            NodeJob& job = pieces[k];
            if (job.tree == NodeJob::Tree::Xmss) {
                xmss_node(local, job.i, job.z, job.adrs, job.out);
            } else {
                fors_node(local, job.i, job.z, job.adrs, job.out);
            }
        }
    };
    constexpr std::size_t max_threads = 16;
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min({cores, max_threads, pieces.size()}) - 1;
    std::vector<std::thread> threads;
    try {
        threads.reserve(helpers);
        for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer helpers (or none): the threads that did start and this one share the jobs.
    }
    work();
    for (auto& thread : threads) thread.join();

    // Finish the split nodes from their pieces, one level at a time, in place.
    Hasher local(hs);
    std::uint8_t* pieces_of = scratch.data();
    for (const NodeJob& job : jobs) {
        const std::uint32_t low = split_height(job.tree);
        if (job.z <= low) continue;
        Adrs adrs = job.adrs;
        const std::uint32_t count = 1u << (job.z - low);
        for (std::uint32_t z = low + 1; z <= job.z; ++z) {
            const std::uint32_t first = job.i << (job.z - z);
            for (std::uint32_t k = 0; k < (1u << (job.z - z)); ++k) {
                if (job.tree == NodeJob::Tree::Xmss) {
                    xmss_parent(local, first + k, z, adrs, pieces_of + 2 * k * n, pieces_of + k * n);
                } else {
                    fors_parent(local, first + k, z, adrs, pieces_of + 2 * k * n, pieces_of + k * n);
                }
            }
        }
        std::memcpy(job.out, pieces_of, n);
        pieces_of += count * n;
    }
}

// Algorithm 16: the FORS signature of the message digest md: per tree the revealed secret value
// and its authentication path. The k * a path nodes are independent and computed together.
void fors_sign(Hasher& hs, const std::uint8_t* md, Adrs& adrs, std::uint8_t* sig_fors) {
    const Params& p = hs.params();
    const std::size_t n = p.n;
    const auto a = static_cast<std::uint32_t>(p.a);
    std::uint32_t indices[max_k];
    base_2b(md, a, p.k, indices);
    std::vector<NodeJob> jobs;
    jobs.reserve(p.k * p.a);
    for (std::uint32_t i = 0; i < p.k; ++i) {
        std::uint8_t* out = sig_fors + i * (a + 1) * n;
        fors_skGen(hs, adrs, (i << a) + indices[i], out);
        for (std::uint32_t j = 0; j < a; ++j) {
            const std::uint32_t s = (indices[i] >> j) ^ 1;
            jobs.push_back({NodeJob::Tree::Fors, adrs, (i << (a - j)) + s, j, out + (1 + j) * n});
        }
    }
    compute_nodes(hs, jobs);
}

// Algorithm 17: the FORS public key a FORS signature of md implies.
void fors_pkFromSig(Hasher& hs, const std::uint8_t* sig_fors, const std::uint8_t* md, Adrs& adrs,
                    std::uint8_t* pk) {
    const Params& p = hs.params();
    const std::size_t n = p.n;
    const auto a = static_cast<std::uint32_t>(p.a);
    std::uint32_t indices[max_k];
    base_2b(md, a, p.k, indices);
    std::uint8_t roots[max_k * max_n];
    for (std::uint32_t i = 0; i < p.k; ++i) {
        const std::uint8_t* sk = sig_fors + i * (a + 1) * n;
        const std::uint8_t* auth = sk + n;
        std::uint8_t* node = roots + i * n;
        adrs.setTreeHeight(0);
        adrs.setTreeIndex((i << a) + indices[i]);
        hs.F(adrs, sk, node);
        climb_auth_path(hs, indices[i], a, auth, adrs, node);
    }
    const Adrs forspkADRS = sibling_address(adrs, AddressType::ForsRoots);
    hs.T(forspkADRS, roots, p.k, pk);
}

// Algorithm 18: PK.root from the three seeds; sk = SK.seed || SK.prf || PK.seed || PK.root and
// pk = PK.seed || PK.root.
void slh_keygen_internal(const Params& p, const std::uint8_t* sk_seed, const std::uint8_t* sk_prf,
                         const std::uint8_t* pk_seed, std::uint8_t* sk, std::uint8_t* pk) {
    const std::size_t n = p.n;
    Hasher hs(p, pk_seed, sk_seed);
    Adrs adrs;
    adrs.setLayerAddress(static_cast<std::uint32_t>(p.d - 1));
    std::uint8_t pk_root[max_n];
    // xmss_node(SK.seed, 0, h', PK.seed, ADRS), its subtrees computed in parallel.
    compute_nodes(hs, {{NodeJob::Tree::Xmss, adrs, 0, static_cast<std::uint32_t>(p.hp), pk_root}});
    std::memcpy(sk, sk_seed, n);
    std::memcpy(sk + n, sk_prf, n);
    std::memcpy(sk + 2 * n, pk_seed, n);
    std::memcpy(sk + 3 * n, pk_root, n);
    std::memcpy(pk, pk_seed, n);
    std::memcpy(pk + n, pk_root, n);
}

// The three parts of the digest H_msg yields: FORS message, tree index and leaf index.
struct DigestParts {
    const std::uint8_t* md;
    std::uint64_t idx_tree;
    std::uint32_t idx_leaf;

    // The address of the FORS key pair that signs md: the one under the hypertree leaf.
    Adrs fors_address() const {
        Adrs adrs;
        adrs.setTreeAddress(idx_tree);
        adrs.setTypeAndClear(AddressType::ForsTree);
        adrs.setKeyPairAddress(idx_leaf);
        return adrs;
    }
};

DigestParts split_digest(const Params& p, const std::uint8_t* digest) {
    const std::size_t md_bytes = (p.k * p.a + 7) / 8;
    const std::size_t tree_bits = p.h - p.h / p.d;
    const std::size_t tree_bytes = (tree_bits + 7) / 8;
    const std::size_t leaf_bits = p.h / p.d;
    const std::size_t leaf_bytes = (leaf_bits + 7) / 8;
    DigestParts parts{};
    parts.md = digest;
    parts.idx_tree = toInt(digest + md_bytes, tree_bytes) & ((std::uint64_t{1} << tree_bits) - 1);
    parts.idx_leaf = static_cast<std::uint32_t>(toInt(digest + md_bytes + tree_bytes, leaf_bytes) &
                                                ((std::uint64_t{1} << leaf_bits) - 1));
    return parts;
}

// Algorithm 19: the signature R || SIG_FORS || SIG_HT of M under sk, with the randomiser
// opt_rand (PK.seed for the deterministic variant). False only when PRF_msg cannot run.
bool slh_sign_internal(const Params& p, base::ByteView M, const std::uint8_t* sk,
                       const std::uint8_t* addrnd, std::uint8_t* sig) {
    const std::size_t n = p.n;
    const std::uint8_t* sk_seed = sk;
    const std::uint8_t* sk_prf = sk + n;
    const std::uint8_t* pk_seed = sk + 2 * n;
    const std::uint8_t* pk_root = sk + 3 * n;
    const std::uint8_t* opt_rand = addrnd != nullptr ? addrnd : pk_seed;
    std::uint8_t* R = sig;
    if (!PRF_msg(p, sk_prf, opt_rand, M, R)) return false;
    std::uint8_t digest[max_m];
    H_msg(p, R, pk_seed, pk_root, M, digest);
    const DigestParts parts = split_digest(p, digest);

    Hasher hs(p, pk_seed, sk_seed);
    Adrs adrs = parts.fors_address();
    std::uint8_t* sig_fors = sig + n;
    fors_sign(hs, parts.md, adrs, sig_fors);
    std::uint8_t pk_fors[max_n];
    fors_pkFromSig(hs, sig_fors, parts.md, adrs, pk_fors);
    ht_sign(hs, pk_fors, parts.idx_tree, parts.idx_leaf, sig_fors + p.fors_signature_bytes());
    return true;
}

// Algorithm 20: whether sig is a signature of M under pk (whose size the caller has checked).
bool slh_verify_internal(const Params& p, base::ByteView M, base::ByteView sig, const std::uint8_t* pk) {
    if (sig.size() != p.signature_bytes()) return false;
    const std::size_t n = p.n;
    const std::uint8_t* pk_seed = pk;
    const std::uint8_t* pk_root = pk + n;
    const std::uint8_t* R = sig.data();
    const std::uint8_t* sig_fors = R + n;
    const std::uint8_t* sig_ht = sig_fors + p.fors_signature_bytes();
    std::uint8_t digest[max_m];
    H_msg(p, R, pk_seed, pk_root, M, digest);
    const DigestParts parts = split_digest(p, digest);

    Hasher hs(p, pk_seed, nullptr);
    Adrs adrs = parts.fors_address();
    std::uint8_t pk_fors[max_n];
    fors_pkFromSig(hs, sig_fors, parts.md, adrs, pk_fors);
    return ht_verify(hs, pk_fors, sig_ht, parts.idx_tree, parts.idx_leaf, pk_root);
}

// M' = toByte(0, 1) || toByte(|ctx|, 1) || ctx || M: the pure form's domain separator.
base::Bytes pure_message(base::ByteView context, base::ByteView message) {
    base::Bytes out;
    out.reserve(2 + context.size() + message.size());
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(context.size()));
    base::append(out, context);
    base::append(out, message);
    return out;
}

}  // namespace

void key_gen_from_seeds(ParameterSet set, base::ByteView sk_seed, base::ByteView sk_prf,
                        base::ByteView pk_seed, base::Bytes& public_key,
                        base::SecretBytes& secret_key) {
    const Params& p = params(set);
    public_key.clear();
    secret_key.wipe();
    if (sk_seed.size() != p.n || sk_prf.size() != p.n || pk_seed.size() != p.n) return;
    public_key.resize(p.public_key_bytes());
    secret_key.resize(p.secret_key_bytes());
    slh_keygen_internal(p, sk_seed.data(), sk_prf.data(), pk_seed.data(), secret_key.data(),
                        public_key.data());
}

// Algorithm 21.
void key_gen(ParameterSet set, base::Bytes& public_key, base::SecretBytes& secret_key) {
    const Params& p = params(set);
    public_key.clear();
    secret_key.wipe();
    base::SecretBytes seeds(3 * p.n);  // SK.seed || SK.prf || PK.seed
    if (RAND_priv_bytes(seeds.data(), static_cast<int>(2 * p.n)) != 1 ||
        RAND_bytes(seeds.data() + 2 * p.n, static_cast<int>(p.n)) != 1) {
        return;
    }
    const base::ByteView all = seeds.view();
    key_gen_from_seeds(set, all.subspan(0, p.n), all.subspan(p.n, p.n), all.subspan(2 * p.n, p.n),
                       public_key, secret_key);
}

// Algorithm 22, with the randomiser chosen by the caller.
base::Bytes sign(ParameterSet set, base::ByteView secret_key, base::ByteView message,
                 base::ByteView context, const std::uint8_t* addrnd) {
    const Params& p = params(set);
    if (secret_key.size() != p.secret_key_bytes() || context.size() > max_context_size) return {};
    const base::Bytes M = pure_message(context, message);
    base::Bytes signature(p.signature_bytes());
    if (!slh_sign_internal(p, M, secret_key.data(), addrnd, signature.data())) return {};
    return signature;
}

// Algorithm 24.
bool verify(ParameterSet set, base::ByteView public_key, base::ByteView message,
            base::ByteView signature, base::ByteView context) {
    const Params& p = params(set);
    if (public_key.size() != p.public_key_bytes() || context.size() > max_context_size) return false;
    const base::Bytes M = pure_message(context, message);
    return slh_verify_internal(p, M, signature, public_key.data());
}

}  // namespace drelm::core::algo::slhdsa
