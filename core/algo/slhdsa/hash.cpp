/*
 * Supplies the SHA-2 hashing in two groups: Hasher's address-bound hashes, which resume from a
 * state that has already absorbed PK.seed, and free functions that hash whole messages from
 * scratch. The single and batched forms of F, H and PRF go through one_block, which builds one
 * padded block per input; T can span several blocks, so it runs on copied library contexts. These
 * calls overwrite scratch members, so a Hasher serves one thread at a time, and compute_nodes
 * copies it for each lane.
 */
#include "core/algo/slhdsa/hash.hpp"

#include <cstring>
#include <initializer_list>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

// OpenSSL 3.0 marks the SHA256_* / SHA512_* context functions deprecated in favour of EVP.
// They are kept here on purpose: a context is a plain struct, so the seeded state is copied with
// one assignment per hash call, where EVP would need a context duplication through the
// provider layer on each of the millions of calls a signature makes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace drelm::core::algo::slhdsa {

// Keeps a reference to params, so that object must outlive the Hasher and its copies. PK.seed is
// absorbed in two forms: a bare chaining value for one_block, and a context for T that also tracks
// the bytes consumed, which its final padding needs.
Hasher::Hasher(const Params& params, const std::uint8_t* pk_seed, const std::uint8_t* sk_seed)
    : p_(params) {
    // One zero-filled buffer serves both hashes: with n = 24, SHA-256 reads the seed and 40 zeros,
    // SHA-512 the seed and 104 zeros.
    std::uint8_t block[128] = {};
    std::memcpy(block, pk_seed, p_.n);
    seed256_ = sha2::seeded256(pk_seed, p_.n);
    SHA256_Init(&seeded256_);
    SHA256_Update(&seeded256_, block, 64);
    if (p_.uses_sha512()) {
        seed512_ = sha2::seeded512(pk_seed, p_.n);
        SHA512_Init(&seeded512_);
        SHA512_Update(&seeded512_, block, 128);
    }
    if (sk_seed != nullptr) std::memcpy(sk_seed_, sk_seed, p_.n);
}

// OPENSSL_cleanse is used because a plain memset before destruction could be optimised away. The
// seeded states stay as they are: they derive from the public PK.seed alone.
Hasher::~Hasher() {
    OPENSSL_cleanse(sk_seed_, sizeof sk_seed_);
    OPENSSL_cleanse(&work256_, sizeof work256_);
    OPENSSL_cleanse(&work512_, sizeof work512_);
    OPENSSL_cleanse(blocks_, sizeof blocks_);
    OPENSSL_cleanse(digest_, sizeof digest_);
}

void Hasher::one_block(bool sha512, std::size_t count, const Adrs* adrs, const std::uint8_t* const* in,
                       std::size_t size, std::uint8_t* const* out) {
    // Must not exceed 55 for SHA-256 or 111 for SHA-512, or the 0x80 byte and the length field no
    // longer fit in the block.
    const std::size_t used = Adrs::kSize + size;
    for (std::size_t first = 0; first < count; first += sha2::kMaxWays) {
        const std::size_t ways = count - first < sha2::kMaxWays ? count - first : sha2::kMaxWays;
        const std::uint8_t* blocks[sha2::kMaxWays];
        for (std::size_t w = 0; w < ways; ++w) {
            std::uint8_t* block = blocks_[w];
            std::memcpy(block, adrs[first + w].data(), Adrs::kSize);
            // Inputs are copied into scratch before their batch writes any output, which is what
            // lets an output overlap its own or an earlier input.
            std::memcpy(block + Adrs::kSize, in != nullptr ? in[first + w] : sk_seed_, size);
            blocks[w] = block;
            if (sha512) {
                // The length covers the seeded block too: this block is only the tail of a message
                // of 128 + used bytes.
                sha2::pad512(block, used, 128 + used);
                sha2::compress512(seed512_, block, out[first + w], p_.n);
            } else {
                sha2::pad256(block, used, 64 + used);
            }
        }
        // SHA-256 waits until the whole batch is padded so that its blocks can be compressed side
        // by side; SHA-512 has already finished each block in the loop.
        if (!sha512) sha2::compress256_many(seed256_, blocks, ways, out + first, p_.n);
    }
}

void Hasher::F(const Adrs& adrs, const std::uint8_t* m1, std::uint8_t* out) {
    one_block(false, 1, &adrs, &m1, p_.n, &out);
}

void Hasher::H(const Adrs& adrs, const std::uint8_t* m2, std::uint8_t* out) {
    one_block(p_.uses_sha512(), 1, &adrs, &m2, 2 * p_.n, &out);
}

// The null input makes one_block hash SK.seed, so the Hasher must have been given one.
void Hasher::PRF(const Adrs& adrs, std::uint8_t* out) {
    // PRF is SHA-256 in every category.
    one_block(false, 1, &adrs, nullptr, p_.n, &out);
}

void Hasher::F_many(std::size_t count, const Adrs* adrs, const std::uint8_t* const* m1, std::uint8_t* const* out) {
    one_block(false, count, adrs, m1, p_.n, out);
}

void Hasher::H_many(std::size_t count, const Adrs* adrs, const std::uint8_t* const* m2, std::uint8_t* const* out) {
    one_block(p_.uses_sha512(), count, adrs, m2, 2 * p_.n, out);
}

void Hasher::PRF_many(std::size_t count, const Adrs* adrs, std::uint8_t* const* out) {
    one_block(false, count, adrs, nullptr, p_.n, out);
}

void Hasher::T(const Adrs& adrs, const std::uint8_t* m, std::size_t l, std::uint8_t* out) {
    if (p_.uses_sha512()) {
        // Working on a copy leaves the seeded context ready for the next call.
        work512_ = seeded512_;
        SHA512_Update(&work512_, adrs.data(), Adrs::kSize);
        SHA512_Update(&work512_, m, l * p_.n);
        SHA512_Final(digest_, &work512_);
    } else {
        work256_ = seeded256_;
        SHA256_Update(&work256_, adrs.data(), Adrs::kSize);
        SHA256_Update(&work256_, m, l * p_.n);
        SHA256_Final(digest_, &work256_);
    }
    std::memcpy(out, digest_, p_.n);
}

// On failure out is left untouched.
bool PRF_msg(const Params& p, const std::uint8_t* sk_prf, const std::uint8_t* opt_rand,
             base::ByteView M, std::uint8_t* out) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest_name[8];
    // Seven bytes include the terminator. The buffer is writable because the parameter constructor
    // takes a non-const char pointer; its size argument of 0 means the string's length is
    // measured.
    std::memcpy(digest_name, p.uses_sha512() ? "SHA512" : "SHA256", 7);
    const OSSL_PARAM settings[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    std::uint8_t tag[EVP_MAX_MD_SIZE];
    std::size_t tag_size = 0;
    // Short-circuiting stops at the first failed step, so a null ctx never reaches the MAC calls.
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx, sk_prf, p.n, settings) == 1 &&
                    EVP_MAC_update(ctx, opt_rand, p.n) == 1 &&
                    (M.empty() || EVP_MAC_update(ctx, M.data(), M.size()) == 1) &&
                    EVP_MAC_final(ctx, tag, &tag_size, sizeof tag) == 1 && tag_size >= p.n;
    if (ok) std::memcpy(out, tag, p.n);
    OPENSSL_cleanse(tag, sizeof tag);
    EVP_MAC_CTX_free(ctx);  // frees (and cleanses) the keyed state
    EVP_MAC_free(mac);
    return ok;
}

namespace {

// SHA-256 or SHA-512 over the concatenation of `parts`; returns the digest size.
std::size_t sha2_digest(bool sha512, std::initializer_list<base::ByteView> parts, std::uint8_t* out) {
    // The caller's buffer needs 64 bytes here, against 32 for SHA-256.
    if (sha512) {
        SHA512_CTX ctx;
        SHA512_Init(&ctx);
        for (const auto& part : parts) SHA512_Update(&ctx, part.data(), part.size());
        SHA512_Final(out, &ctx);
        return 64;
    }
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    for (const auto& part : parts) SHA256_Update(&ctx, part.data(), part.size());
    SHA256_Final(out, &ctx);
    return 32;
}

// MGF1 (RFC 8017, B.2.1) over SHA-256 or SHA-512.
void mgf1(bool sha512, base::ByteView seed, std::uint8_t* out, std::size_t out_size) {
    std::uint8_t block[64];
    // Each block hashes the seed with a big-endian counter, and the last is cut to fit. All three
    // parameter sets need one pass: m = 30 fits in 32 bytes, 39 and 47 in 64.
    for (std::uint32_t counter = 0; out_size > 0; ++counter) {
        const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24),
                                   static_cast<std::uint8_t>(counter >> 16),
                                   static_cast<std::uint8_t>(counter >> 8),
                                   static_cast<std::uint8_t>(counter)};
        const std::size_t hash_size = sha2_digest(sha512, {seed, base::ByteView(c, 4)}, block);
        const std::size_t take = out_size < hash_size ? out_size : hash_size;
        std::memcpy(out, block, take);
        out += take;
        out_size -= take;
    }
}

}  // namespace

void H_msg(const Params& p, const std::uint8_t* R, const std::uint8_t* pk_seed,
           const std::uint8_t* pk_root, base::ByteView M, std::uint8_t* out) {
    // seed = R || PK.seed || Hash(R || PK.seed || PK.root || M)
    std::uint8_t seed[2 * kMaxN + 64];
    std::memcpy(seed, R, p.n);
    std::memcpy(seed + p.n, pk_seed, p.n);
    // The inner digest lands directly behind R and PK.seed. With n = 32 that is 64 + 64 bytes,
    // exactly filling the buffer; with n = 16 it is 32 + 32.
    const std::size_t hash_size =
        sha2_digest(p.uses_sha512(), {{R, p.n}, {pk_seed, p.n}, {pk_root, p.n}, M}, seed + 2 * p.n);
    mgf1(p.uses_sha512(), {seed, 2 * p.n + hash_size}, out, p.m);
}

}  // namespace drelm::core::algo::slhdsa

#pragma GCC diagnostic pop
