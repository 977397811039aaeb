#pragma once
// The constants of ML-DSA and its three parameter sets, with the encoded sizes they imply.
// The parameters keep the standard's symbols (k, l, eta, tau, lambda, gamma1, gamma2, beta,
// omega); other named constants are kCamelCase. Internal to the ML-DSA module (and its tests).

#include <bit>
#include <cstddef>
#include <cstdint>

namespace drelm::core::algo::mldsa {

inline constexpr int kN = 256;                  // coefficients per polynomial
inline constexpr std::int32_t kQ = 8380417;     // 2^23 - 2^13 + 1
inline constexpr int kD = 13;                   // bits dropped from t
inline constexpr std::size_t kRhoSize = 32;     // seed of A
inline constexpr std::size_t kRhoPrimeSize = 64;  // seed of s1, s2
inline constexpr std::size_t kKeySize = 32;     // K, the signing key seed
inline constexpr std::size_t kTrSize = 64;      // tr = H(pk)
inline constexpr std::size_t kMuSize = 64;

[[nodiscard]] constexpr int bitlen(std::uint32_t value) { return std::bit_width(value); }

template <int K, int L, int Eta, int Tau, int Lambda, std::int32_t Gamma1, std::int32_t Gamma2,
          int Omega>
struct Params {
    static constexpr int k = K;        // rows of A
    static constexpr int l = L;        // columns of A
    static constexpr int eta = Eta;    // bound of the secret coefficients
    static constexpr int tau = Tau;    // non-zero coefficients of the challenge
    static constexpr int lambda = Lambda;  // collision strength of the commitment hash
    static constexpr std::int32_t gamma1 = Gamma1;  // range of y
    static constexpr std::int32_t gamma2 = Gamma2;  // low-order rounding range
    static constexpr int beta = Tau * Eta;
    static constexpr int omega = Omega;  // most hint bits in a signature

    static constexpr int kEtaBits = bitlen(2 * Eta);
    static constexpr int kZBits = 1 + bitlen(Gamma1 - 1);
    static constexpr int kW1Bits = bitlen((kQ - 1) / (2 * Gamma2) - 1);
    static constexpr std::size_t kCTildeSize = Lambda / 4;

    static constexpr std::size_t kEtaPolySize = 32 * kEtaBits;
    static constexpr std::size_t kT1PolySize = 32 * 10;
    static constexpr std::size_t kT0PolySize = 32 * kD;
    static constexpr std::size_t kZPolySize = 32 * kZBits;
    static constexpr std::size_t kW1PolySize = 32 * kW1Bits;

    static constexpr std::size_t kPublicKeySize = kRhoSize + K * kT1PolySize;
    static constexpr std::size_t kSecretKeySize =
        kRhoSize + kKeySize + kTrSize + (K + L) * kEtaPolySize + K * kT0PolySize;
    static constexpr std::size_t kSignatureSize = kCTildeSize + L * kZPolySize + Omega + K;
};

using MlDsa44Params = Params<4, 4, 2, 39, 128, (1 << 17), (kQ - 1) / 88, 80>;
using MlDsa65Params = Params<6, 5, 4, 49, 192, (1 << 19), (kQ - 1) / 32, 55>;
using MlDsa87Params = Params<8, 7, 2, 60, 256, (1 << 19), (kQ - 1) / 32, 75>;

static_assert(MlDsa44Params::kPublicKeySize == 1312 && MlDsa44Params::kSecretKeySize == 2560 &&
              MlDsa44Params::kSignatureSize == 2420);
static_assert(MlDsa65Params::kPublicKeySize == 1952 && MlDsa65Params::kSecretKeySize == 4032 &&
              MlDsa65Params::kSignatureSize == 3309);
static_assert(MlDsa87Params::kPublicKeySize == 2592 && MlDsa87Params::kSecretKeySize == 4896 &&
              MlDsa87Params::kSignatureSize == 4627);

}  // namespace drelm::core::algo::mldsa
