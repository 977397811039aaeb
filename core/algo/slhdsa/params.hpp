#pragma once
// The parameter sets of the SHA2 "small" family: one row of numbers each, and the sizes that
// follow from them. The parameters keep the standard's symbols (n, h, d, h', a, k, lg_w, m, w,
// len2); other named constants are kCamelCase. Internal to the SLH-DSA module.

#include <cstddef>

#include "core/algo/slhdsa/slhdsa.hpp"

namespace drelm::core::algo::slhdsa {

struct Params {
    std::size_t n;     // security parameter, bytes per hash value
    std::size_t h;     // total hypertree height
    std::size_t d;     // hypertree layers
    std::size_t hp;    // height of one XMSS tree (h')
    std::size_t a;     // height of one FORS tree
    std::size_t k;     // number of FORS trees
    std::size_t lg_w;  // bits per Winternitz digit
    std::size_t m;     // bytes of message digest

    static constexpr std::size_t w = 16;
    [[nodiscard]] std::size_t len1() const { return 8 * n / lg_w; }
    // Checksum digits: gen_len2 (FIPS 205, Algorithm 1) gives 3 for every n here with lg_w = 4.
    static constexpr std::size_t len2 = 3;
    [[nodiscard]] std::size_t len() const { return len1() + len2; }

    // Categories 3 and 5 take H, T, H_msg and PRF_msg from SHA-512.
    [[nodiscard]] bool uses_sha512() const { return n > 16; }

    [[nodiscard]] std::size_t public_key_bytes() const { return 2 * n; }
    [[nodiscard]] std::size_t secret_key_bytes() const { return 4 * n; }
    [[nodiscard]] std::size_t xmss_signature_bytes() const { return (len() + hp) * n; }
    [[nodiscard]] std::size_t fors_signature_bytes() const { return k * (1 + a) * n; }
    [[nodiscard]] std::size_t signature_bytes() const {
        return n + fors_signature_bytes() + d * xmss_signature_bytes();
    }
};

inline constexpr Params kSha2_128s{16, 63, 7, 9, 12, 14, 4, 30};
inline constexpr Params kSha2_192s{24, 63, 7, 9, 14, 17, 4, 39};
inline constexpr Params kSha2_256s{32, 64, 8, 8, 14, 22, 4, 47};

[[nodiscard]] inline const Params& params(ParameterSet set) {
    switch (set) {
        case ParameterSet::Sha2_192s: return kSha2_192s;
        case ParameterSet::Sha2_256s: return kSha2_256s;
        case ParameterSet::Sha2_128s: break;
    }
    return kSha2_128s;
}

// Upper bounds over the three sets, for fixed-size scratch buffers.
inline constexpr std::size_t kMaxN = 32;
inline constexpr std::size_t kMaxLen = 2 * kMaxN + Params::len2;
inline constexpr std::size_t kMaxK = 22;
inline constexpr std::size_t kMaxM = 47;

}  // namespace drelm::core::algo::slhdsa
