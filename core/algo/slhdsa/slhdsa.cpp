// The top level of SLH-DSA: the internal key generation, signing and verification (FIPS 205,
// Algorithms 18-20) on the hypertree and FORS, and the external functions around them
// (Algorithms 21, 22 and 24) with the checks of the caller's input. Byte strings are handled
// as raw pointers into caller-owned buffers.

#include "core/algo/slhdsa/slhdsa.hpp"

#include <cstring>
#include <vector>

#include "base/random.hpp"
#include "core/algo/slhdsa/address.hpp"
#include "core/algo/slhdsa/encoding.hpp"
#include "core/algo/slhdsa/fors.hpp"
#include "core/algo/slhdsa/hash.hpp"
#include "core/algo/slhdsa/hypertree.hpp"
#include "core/algo/slhdsa/node_jobs.hpp"
#include "core/algo/slhdsa/params.hpp"

namespace drelm::core::algo::slhdsa {

std::size_t n(ParameterSet set) { return params(set).n; }
std::size_t public_key_size(ParameterSet set) { return params(set).public_key_bytes(); }
std::size_t secret_key_size(ParameterSet set) { return params(set).secret_key_bytes(); }
std::size_t signature_size(ParameterSet set) { return params(set).signature_bytes(); }

namespace {

// PK.root = xmss_node(SK.seed, 0, h', PK.seed, ADRS) on the top layer (Algorithm 18, lines
// 1-3), its subtrees computed on the pool.
void compute_pk_root(const Params& p, const std::uint8_t* sk_seed, const std::uint8_t* pk_seed,
                     std::uint8_t* pk_root, base::ThreadPool& pool) {
    const Hasher hs(p, pk_seed, sk_seed);
    Adrs adrs;
    adrs.setLayerAddress(static_cast<std::uint32_t>(p.d - 1));
    compute_nodes(hs, {{NodeJob::Tree::Xmss, adrs, 0, static_cast<std::uint32_t>(p.hp), pk_root}}, pool);
}

// FIPS 205, Algorithm 18 (slh_keygen_internal): sk = SK.seed || SK.prf || PK.seed || PK.root and
// pk = PK.seed || PK.root from the three seeds.
void slh_keygen_internal(const Params& p, const std::uint8_t* sk_seed, const std::uint8_t* sk_prf,
                         const std::uint8_t* pk_seed, std::uint8_t* sk, std::uint8_t* pk,
                         base::ThreadPool& pool) {
    const std::size_t n = p.n;
    std::uint8_t pk_root[kMaxN];
    compute_pk_root(p, sk_seed, pk_seed, pk_root, pool);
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

// The split of the digest that Algorithms 19 and 20 share.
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

// FIPS 205, Algorithm 19 (slh_sign_internal): the signature R || SIG_FORS || SIG_HT of M under
// sk, with the randomiser addrnd (PK.seed for the deterministic variant when null). False only
// when PRF_msg cannot run.
bool slh_sign_internal(const Params& p, base::ByteView M, const std::uint8_t* sk,
                       const std::uint8_t* addrnd, std::uint8_t* sig, base::ThreadPool& pool) {
    const std::size_t n = p.n;
    const std::uint8_t* sk_seed = sk;
    const std::uint8_t* sk_prf = sk + n;
    const std::uint8_t* pk_seed = sk + 2 * n;
    const std::uint8_t* pk_root = sk + 3 * n;
    const std::uint8_t* opt_rand = addrnd != nullptr ? addrnd : pk_seed;
    std::uint8_t* R = sig;
    if (!PRF_msg(p, sk_prf, opt_rand, M, R)) return false;
    std::uint8_t digest[kMaxM];
    H_msg(p, R, pk_seed, pk_root, M, digest);
    const DigestParts parts = split_digest(p, digest);

    Hasher hs(p, pk_seed, sk_seed);
    Adrs adrs = parts.fors_address();
    std::uint8_t* sig_fors = sig + n;
    fors_sign(hs, parts.md, adrs, sig_fors, pool);
    std::uint8_t pk_fors[kMaxN];
    fors_pkFromSig(hs, sig_fors, parts.md, adrs, pk_fors);
    ht_sign(hs, pk_fors, parts.idx_tree, parts.idx_leaf, sig_fors + p.fors_signature_bytes(), pool);
    return true;
}

// FIPS 205, Algorithm 20 (slh_verify_internal): whether sig is a signature of M under pk (whose
// size the caller has checked).
bool slh_verify_internal(const Params& p, base::ByteView M, base::ByteView sig, const std::uint8_t* pk) {
    if (sig.size() != p.signature_bytes()) return false;
    const std::size_t n = p.n;
    const std::uint8_t* pk_seed = pk;
    const std::uint8_t* pk_root = pk + n;
    const std::uint8_t* R = sig.data();
    const std::uint8_t* sig_fors = R + n;
    const std::uint8_t* sig_ht = sig_fors + p.fors_signature_bytes();
    std::uint8_t digest[kMaxM];
    H_msg(p, R, pk_seed, pk_root, M, digest);
    const DigestParts parts = split_digest(p, digest);

    Hasher hs(p, pk_seed, nullptr);
    Adrs adrs = parts.fors_address();
    std::uint8_t pk_fors[kMaxN];
    fors_pkFromSig(hs, sig_fors, parts.md, adrs, pk_fors);
    return ht_verify(hs, pk_fors, sig_ht, parts.idx_tree, parts.idx_leaf, pk_root);
}

// M' = toByte(0, 1) || toByte(|ctx|, 1) || ctx || M (toByte is Algorithm 3): the pure form's
// domain separator, as Algorithms 22 and 24 build it.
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

// FIPS 205, Algorithm 18 (slh_keygen_internal), on byte strings of the caller.
bool key_gen_from_seeds(ParameterSet set, base::ByteView sk_seed, base::ByteView sk_prf,
                        base::ByteView pk_seed, base::Bytes& public_key,
                        base::SecretBytes& secret_key, base::ThreadPool& pool) {
    const Params& p = params(set);
    public_key.clear();
    secret_key.wipe();
    if (sk_seed.size() != p.n || sk_prf.size() != p.n || pk_seed.size() != p.n) return false;
    public_key.resize(p.public_key_bytes());
    secret_key.resize(p.secret_key_bytes());
    slh_keygen_internal(p, sk_seed.data(), sk_prf.data(), pk_seed.data(), secret_key.data(),
                        public_key.data(), pool);
    return true;
}

// FIPS 205, Algorithm 21 (slh_keygen).
bool key_gen(ParameterSet set, base::Bytes& public_key, base::SecretBytes& secret_key,
             base::ThreadPool& pool) {
    const Params& p = params(set);
    public_key.clear();
    secret_key.wipe();
    auto seeds = base::random_secret(3 * p.n);  // SK.seed || SK.prf || PK.seed
    if (!seeds) return false;
    const base::ByteView all = seeds->view();
    return key_gen_from_seeds(set, all.subspan(0, p.n), all.subspan(p.n, p.n), all.subspan(2 * p.n, p.n),
                              public_key, secret_key, pool);
}

bool public_key_from_secret_key(ParameterSet set, base::ByteView secret_key, base::Bytes& public_key,
                                base::ThreadPool& pool) {
    const Params& p = params(set);
    public_key.clear();
    if (secret_key.size() != p.secret_key_bytes()) return false;
    const std::size_t n = p.n;
    const base::ByteView pk_seed = secret_key.subspan(2 * n, n);
    const base::ByteView pk_root = secret_key.subspan(3 * n, n);
    std::uint8_t recomputed[kMaxN];
    compute_pk_root(p, secret_key.data(), pk_seed.data(), recomputed, pool);
    if (!base::constant_time_equal(pk_root, {recomputed, n})) return false;
    public_key.assign(pk_seed.begin(), pk_root.end());
    return true;
}

// FIPS 205, Algorithm 22 (slh_sign), with the randomiser chosen by the caller.
base::Bytes sign(ParameterSet set, base::ByteView secret_key, base::ByteView message,
                 base::ByteView context, const std::uint8_t* addrnd, base::ThreadPool& pool) {
    const Params& p = params(set);
    if (secret_key.size() != p.secret_key_bytes() || context.size() > kMaxContextSize) return {};
    const base::Bytes M = pure_message(context, message);
    base::Bytes signature(p.signature_bytes());
    if (!slh_sign_internal(p, M, secret_key.data(), addrnd, signature.data(), pool)) return {};
    return signature;
}

// FIPS 205, Algorithm 24 (slh_verify).
bool verify(ParameterSet set, base::ByteView public_key, base::ByteView message,
            base::ByteView signature, base::ByteView context) {
    const Params& p = params(set);
    if (public_key.size() != p.public_key_bytes() || context.size() > kMaxContextSize) return false;
    const base::Bytes M = pure_message(context, message);
    return slh_verify_internal(p, M, signature, public_key.data());
}

}  // namespace drelm::core::algo::slhdsa
