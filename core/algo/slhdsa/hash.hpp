#pragma once
// The hash functions of the SHA2 parameter sets: the tweakable hashes F, H and T_l and the
// PRF, all keyed by PK.seed, and the message functions PRF_msg and H_msg.
//
// F, H, T_l and PRF all start with PK.seed padded to one full compression block, so a Hasher
// compresses that block once, when it is made. The rest of an F, H or PRF input (the compressed
// address and n or 2n bytes) fits one more block with its padding: each call builds that block
// in the Hasher's scratch and compresses it from the precomputed chaining value. F and PRF also
// come several at a time, for independent inputs (WOTS+ chains, FORS leaves), which the SHA
// extensions then compress interleaved. Internal to the SLH-DSA module.

#include <cstddef>
#include <cstdint>

#include <openssl/sha.h>

#include "base/bytes.hpp"
#include "core/algo/slhdsa/address.hpp"
#include "core/algo/slhdsa/params.hpp"
#include "core/algo/slhdsa/sha2_blocks.hpp"

namespace drelm::core::algo::slhdsa {

class Hasher {
public:
    // `sk_seed` may be empty for verification, which never calls PRF.
    Hasher(const Params& params, const std::uint8_t* pk_seed, const std::uint8_t* sk_seed);
    ~Hasher();
    // A copy for another thread: the seeded states are taken over as they are. Each copy wipes
    // its own SK.seed and scratch.
    Hasher(const Hasher&) = default;
    Hasher& operator=(const Hasher&) = delete;

    [[nodiscard]] const Params& params() const { return p_; }
    [[nodiscard]] std::size_t n() const { return p_.n; }

    // out = F(PK.seed, ADRS, M1), M1 of n bytes; out may be M1.
    void F(const Adrs& adrs, const std::uint8_t* m1, std::uint8_t* out);
    // out = H(PK.seed, ADRS, M2), M2 of 2n bytes; out may be M2.
    void H(const Adrs& adrs, const std::uint8_t* m2, std::uint8_t* out);
    // out = T_l(PK.seed, ADRS, M), M of l * n bytes.
    void T(const Adrs& adrs, const std::uint8_t* m, std::size_t l, std::uint8_t* out);
    // out = PRF(PK.seed, SK.seed, ADRS): a secret value of n bytes.
    void PRF(const Adrs& adrs, std::uint8_t* out);

    // out[i] = F(PK.seed, adrs[i], m1[i]) for i < count (any count; out[i] may be m1[i]).
    void F_many(std::size_t count, const Adrs* adrs, const std::uint8_t* const* m1, std::uint8_t* const* out);
    // out[i] = H(PK.seed, adrs[i], m2[i]) for i < count; out[i] may overlap m2[j] for j <= i
    // (a level of a tree computed in place over the one below).
    void H_many(std::size_t count, const Adrs* adrs, const std::uint8_t* const* m2, std::uint8_t* const* out);
    // out[i] = PRF(PK.seed, SK.seed, adrs[i]) for i < count.
    void PRF_many(std::size_t count, const Adrs* adrs, std::uint8_t* const* out);

private:
    // Compresses one block per input: ADRS || the `size` bytes of in[i] (SK.seed when in is
    // null) || padding, from the seeded SHA-256 state (or SHA-512 for `sha512`).
    void one_block(bool sha512, std::size_t count, const Adrs* adrs, const std::uint8_t* const* in,
                   std::size_t size, std::uint8_t* const* out);

    const Params& p_;
    std::uint8_t sk_seed_[kMaxN] = {};
    sha2::State256 seed256_{};  // after PK.seed || toByte(0, 64 - n)
    sha2::State512 seed512_{};  // after PK.seed || toByte(0, 128 - n), categories 3 and 5 only
    SHA256_CTX seeded256_{};    // the same, as contexts for T's longer inputs
    SHA512_CTX seeded512_{};
    SHA256_CTX work256_{};
    SHA512_CTX work512_{};
    // Blocks being built: they hold SK.seed and chain values, wiped when the Hasher goes.
    std::uint8_t blocks_[sha2::kMaxWays][128] = {};
    std::uint8_t digest_[64] = {};
};

// PRF_msg(SK.prf, opt_rand, M) = Trunc_n(HMAC(SK.prf, opt_rand || M)). False when the MAC
// cannot be set up (allocation failure inside the library).
[[nodiscard]] bool PRF_msg(const Params& p, const std::uint8_t* sk_prf, const std::uint8_t* opt_rand,
                           base::ByteView M, std::uint8_t* out);

// H_msg(R, PK.seed, PK.root, M) = MGF1(R || PK.seed || Hash(R || PK.seed || PK.root || M), m).
void H_msg(const Params& p, const std::uint8_t* R, const std::uint8_t* pk_seed,
           const std::uint8_t* pk_root, base::ByteView M, std::uint8_t* out);

}  // namespace drelm::core::algo::slhdsa
