#include "core/algo/slhdsa/wots.hpp"

#include <cstring>

#include "base/secret.hpp"
#include "core/algo/slhdsa/encoding.hpp"
#include "core/algo/slhdsa/params.hpp"

namespace drelm::core::algo::slhdsa {
namespace {

// FIPS 205, Algorithm 5 (chain), for all the chains of a key pair at once: chain i runs steps[i]
// iterations of F from position start[i] (0 when start is null) on the n bytes at
// values + i * n, in place. The chains are independent, so each round's F calls, one per chain
// still running, go to the hasher together.
void chains(Hasher& hs, const Adrs& adrs, const std::uint32_t* start, const std::uint32_t* steps,
            std::uint8_t* values) {
    const Params& p = hs.params();
    const std::size_t len = p.len();
    std::uint32_t longest = 0;
    for (std::size_t i = 0; i < len; ++i) longest = steps[i] > longest ? steps[i] : longest;
    Adrs addresses[kMaxLen];
    std::uint8_t* buffers[kMaxLen];
    for (std::uint32_t round = 0; round < longest; ++round) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < len; ++i) {
            if (round >= steps[i]) continue;
            Adrs& a = addresses[count];
            a = adrs;
            a.setChainAddress(static_cast<std::uint32_t>(i));
            a.setHashAddress((start != nullptr ? start[i] : 0) + round);
            buffers[count++] = values + i * p.n;
        }
        hs.F_many(count, addresses, buffers, buffers);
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
    Adrs addresses[kMaxLen];
    std::uint8_t* values[kMaxLen];
    std::uint32_t full[kMaxLen];
    for (std::uint32_t i = 0; i < p.len(); ++i) {
        addresses[i] = sibling_address(adrs, AddressType::WotsPrf);
        addresses[i].setChainAddress(i);
        values[i] = out + i * p.n;
        full[i] = static_cast<std::uint32_t>(Params::w - 1);
    }
    hs.PRF_many(p.len(), addresses, values);
    chains(hs, adrs, nullptr, steps != nullptr ? steps : full, out);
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
    std::memcpy(tmp, sig, p.len() * p.n);
    std::uint32_t rest[kMaxLen];
    for (std::size_t i = 0; i < p.len(); ++i) rest[i] = static_cast<std::uint32_t>(Params::w - 1) - msg[i];
    chains(hs, adrs, msg, rest, tmp);
    const Adrs wotspkADRS = sibling_address(adrs, AddressType::WotsPk);
    hs.T(wotspkADRS, tmp, p.len(), pk);
}

}  // namespace drelm::core::algo::slhdsa
