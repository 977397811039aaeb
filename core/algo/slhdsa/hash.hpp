#pragma once
// The hash functions of the SHA2 parameter sets: the tweakable hashes F, H and T_l and the
// PRF, all keyed by PK.seed, and the message functions PRF_msg and H_msg.
//
// F, H, T_l and PRF all start with PK.seed padded to one full compression block, so a Hasher
// absorbs that block once, when it is made, and every call then copies the "seeded" state and
// hashes only the compressed address and the input. Internal to the SLH-DSA module.

#include <cstddef>
#include <cstdint>

#include <openssl/sha.h>

#include "base/bytes.hpp"
#include "core/algo/slhdsa/address.hpp"
#include "core/algo/slhdsa/params.hpp"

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

    // out = F(PK.seed, ADRS, M1), M1 of n bytes.
    void F(const Adrs& adrs, const std::uint8_t* m1, std::uint8_t* out);
    // out = H(PK.seed, ADRS, M2), M2 of 2n bytes.
    void H(const Adrs& adrs, const std::uint8_t* m2, std::uint8_t* out);
    // out = T_l(PK.seed, ADRS, M), M of l * n bytes.
    void T(const Adrs& adrs, const std::uint8_t* m, std::size_t l, std::uint8_t* out);
    // out = PRF(PK.seed, SK.seed, ADRS): a secret value of n bytes.
    void PRF(const Adrs& adrs, std::uint8_t* out);

private:
    void finish256(const std::uint8_t* in, std::size_t size, std::uint8_t* out);
    void finish512(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

    const Params& p_;
    std::uint8_t sk_seed_[kMaxN] = {};
    SHA256_CTX seeded256_{};  // after PK.seed || toByte(0, 64 - n)
    SHA512_CTX seeded512_{};  // after PK.seed || toByte(0, 128 - n), categories 3 and 5 only
    SHA256_CTX work256_{};
    SHA512_CTX work512_{};
    std::uint8_t input_[Adrs::kSize + 2 * kMaxN] = {};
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
