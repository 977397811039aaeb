#include "core/algo/slhdsa/wots.hpp"

#include <cstring>

#include "base/secret.hpp"
#include "core/algo/slhdsa/encoding.hpp"
#include "core/algo/slhdsa/params.hpp"

namespace drelm::core::algo::slhdsa {
namespace {

// FIPS 205, Algorithm 5 (chain): s iterations of F on X, starting at chain position i.
void chain(Hasher& hs, const std::uint8_t* X, std::uint32_t i, std::uint32_t s, Adrs& adrs,
           std::uint8_t* out) {
    if (out != X) std::memcpy(out, X, hs.n());
    for (std::uint32_t j = i; j < i + s; ++j) {
        adrs.setHashAddress(j);
        hs.F(adrs, out, out);
    }
}

// The message digits of a WOTS+ signature followed by those of its checksum (Algorithm 7, lines
// 1-7, and Algorithm 8, lines 1-7).
void wots_digits(const Params& p, const std::uint8_t* M, std::uint32_t* msg) {
    base_2b(M, static_cast<unsigned>(p.lg_w), p.len1(), msg);
    std::uint32_t csum = 0;
    for (std::size_t i = 0; i < p.len1(); ++i) csum += static_cast<std::uint32_t>(Params::w - 1) - msg[i];
    csum <<= (8 - ((Params::len2 * p.lg_w) % 8)) % 8;
    // toByte(csum, 2) (Algorithm 3).
    const std::uint8_t csum_bytes[2] = {static_cast<std::uint8_t>(csum >> 8), static_cast<std::uint8_t>(csum)};
    base_2b(csum_bytes, static_cast<unsigned>(p.lg_w), Params::len2, msg + p.len1());
}

// The secret half shared by Algorithms 6 and 7: chain i of the key pair ADRS names starts at
// its secret value PRF(PK.seed, SK.seed, skADRS) and runs steps[i] steps (w - 1, to the public
// value, when `steps` is null); the chain ends land in out, n bytes each.
void wots_chains_from_secret(Hasher& hs, Adrs& adrs, const std::uint32_t* steps, std::uint8_t* out) {
    const Params& p = hs.params();
    Adrs skADRS = sibling_address(adrs, AddressType::WotsPrf);
    std::uint8_t sk[kMaxN];
    for (std::uint32_t i = 0; i < p.len(); ++i) {
        skADRS.setChainAddress(i);
        hs.PRF(skADRS, sk);
        adrs.setChainAddress(i);
        chain(hs, sk, 0, steps != nullptr ? steps[i] : Params::w - 1, adrs, out + i * p.n);
    }
    base::secure_wipe(sk, sizeof sk);
}

}  // namespace

// FIPS 205, Algorithm 6 (wots_pkGen).
void wots_pkGen(Hasher& hs, Adrs& adrs, std::uint8_t* pk) {
    std::uint8_t tmp[kMaxLen * kMaxN];
    wots_chains_from_secret(hs, adrs, nullptr, tmp);
    const Adrs wotspkADRS = sibling_address(adrs, AddressType::WotsPk);
    hs.T(wotspkADRS, tmp, hs.params().len(), pk);
}

// FIPS 205, Algorithm 7 (wots_sign).
void wots_sign(Hasher& hs, const std::uint8_t* M, Adrs& adrs, std::uint8_t* sig) {
    std::uint32_t msg[kMaxLen];
    wots_digits(hs.params(), M, msg);
    wots_chains_from_secret(hs, adrs, msg, sig);
}

// FIPS 205, Algorithm 8 (wots_pkFromSig).
void wots_pkFromSig(Hasher& hs, const std::uint8_t* sig, const std::uint8_t* M, Adrs& adrs,
                    std::uint8_t* pk) {
    const Params& p = hs.params();
    std::uint32_t msg[kMaxLen];
    wots_digits(p, M, msg);
    std::uint8_t tmp[kMaxLen * kMaxN];
    for (std::uint32_t i = 0; i < p.len(); ++i) {
        adrs.setChainAddress(i);
        chain(hs, sig + i * p.n, msg[i], static_cast<std::uint32_t>(Params::w - 1) - msg[i], adrs,
              tmp + i * p.n);
    }
    const Adrs wotspkADRS = sibling_address(adrs, AddressType::WotsPk);
    hs.T(wotspkADRS, tmp, p.len(), pk);
}

}  // namespace drelm::core::algo::slhdsa
