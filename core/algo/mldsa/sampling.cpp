#include "core/algo/mldsa/sampling.hpp"

#include <cstring>

#include "core/algo/keccak/keccak.hpp"
#include "core/algo/mldsa/encoding.hpp"

namespace drelm::core::algo::mldsa {

using keccak::Shake128;
using keccak::Shake256;

// The three-byte squeezes of the standard, taken a block at a time: 168 bytes are exactly 56
// candidates, so no candidate straddles two blocks. Five blocks nearly always suffice.
void RejNTTPoly(const std::uint8_t* seed, Poly& a) noexcept {
    constexpr int kFirstBlocks = 5;
    std::uint8_t buffer[kFirstBlocks * Shake128::kRate];
    Shake128 g;
    g.absorb(seed, kRhoSize + 2);
    g.squeeze_blocks(buffer, kFirstBlocks);
    std::size_t available = sizeof buffer;
    int j = 0;
    for (;;) {
        for (std::size_t at = 0; at + 3 <= available && j < kN; at += 3) {
            // CoeffFromThreeBytes: 23 bits, the top bit of the third byte dropped.
            const std::int32_t z = buffer[at] | (buffer[at + 1] << 8) | ((buffer[at + 2] & 0x7F) << 16);
            if (z < kQ) a[j++] = z;
        }
        if (j == kN) return;
        g.squeeze_blocks(buffer, 1);
        available = Shake128::kRate;
    }
}

// CoeffFromHalfByte, applied to both halves of each squeezed byte, low half first.
template <int Eta>
void RejBoundedPoly(const std::uint8_t* seed, Poly& a) noexcept {
    static_assert(Eta == 2 || Eta == 4);
    constexpr int kFirstBlocks = 2;  // 272 bytes; about 137 (eta 2) or 228 (eta 4) are used
    std::uint8_t buffer[kFirstBlocks * Shake256::kRate];
    Shake256 h;
    h.absorb(seed, kRhoPrimeSize + 2);
    h.squeeze_blocks(buffer, kFirstBlocks);
    std::size_t available = sizeof buffer;
    int j = 0;
    auto accept = [&](int b) {
        if constexpr (Eta == 2) {
            if (b < 15) a[j++] = 2 - b % 5;
        } else {
            if (b < 9) a[j++] = 4 - b;
        }
    };
    for (;;) {
        for (std::size_t at = 0; at < available && j < kN; ++at) {
            accept(buffer[at] & 0x0F);
            if (j < kN) accept(buffer[at] >> 4);
        }
        if (j == kN) break;
        h.squeeze_blocks(buffer, 1);
        available = Shake256::kRate;
    }
    base::secure_wipe(buffer, sizeof buffer);
}

template <int Tau, std::size_t CTildeSize>
void SampleInBall(const std::uint8_t* c_tilde, Poly& c) noexcept {
    std::uint8_t block[Shake256::kRate];
    Shake256 h;
    h.absorb(c_tilde, CTildeSize);
    h.squeeze_blocks(block, 1);
    // The first 8 bytes are the signs, bit by bit from the least significant.
    std::uint64_t signs = 0;
    for (int i = 0; i < 8; ++i) signs |= std::uint64_t{block[i]} << (8 * i);
    std::size_t at = 8;
    auto next_byte = [&]() -> int {
        if (at == Shake256::kRate) {
            h.squeeze_blocks(block, 1);
            at = 0;
        }
        return block[at++];
    };
    c.fill(0);
    for (int i = kN - Tau; i < kN; ++i) {
        int j = next_byte();
        while (j > i) j = next_byte();
        c[i] = c[j];
        c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
        signs >>= 1;
    }
}

template <typename P>
void ExpandA(const std::uint8_t* rho, PolyMatrix<P::k, P::l>& a) noexcept {
    std::uint8_t seed[kRhoSize + 2];
    std::memcpy(seed, rho, kRhoSize);
    for (int r = 0; r < P::k; ++r) {
        for (int s = 0; s < P::l; ++s) {
            seed[kRhoSize] = static_cast<std::uint8_t>(s);
            seed[kRhoSize + 1] = static_cast<std::uint8_t>(r);
            RejNTTPoly(seed, a[r][s]);
        }
    }
}

template <typename P>
void ExpandS(const std::uint8_t* rho_prime, PolyVec<P::l>& s1, PolyVec<P::k>& s2) noexcept {
    std::uint8_t seed[kRhoPrimeSize + 2];
    WipeOnExit wipe_seed(seed);
    std::memcpy(seed, rho_prime, kRhoPrimeSize);
    for (int r = 0; r < P::l + P::k; ++r) {
        seed[kRhoPrimeSize] = static_cast<std::uint8_t>(r);
        seed[kRhoPrimeSize + 1] = static_cast<std::uint8_t>(r >> 8);
        RejBoundedPoly<P::eta>(seed, r < P::l ? s1[r] : s2[r - P::l]);
    }
}

template <typename P>
void ExpandMask(const std::uint8_t* rho_prime2, int kappa, PolyVec<P::l>& y) noexcept {
    std::uint8_t seed[kRhoPrimeSize + 2];
    std::uint8_t v[P::z_poly_size];
    WipeOnExit wipe_seed(seed);
    WipeOnExit wipe_v(v);
    std::memcpy(seed, rho_prime2, kRhoPrimeSize);
    for (int r = 0; r < P::l; ++r) {
        const int counter = kappa + r;
        seed[kRhoPrimeSize] = static_cast<std::uint8_t>(counter);
        seed[kRhoPrimeSize + 1] = static_cast<std::uint8_t>(counter >> 8);
        Shake256 h;
        h.absorb(seed, sizeof seed);
        h.squeeze(v, sizeof v);
        BitUnpack<P::gamma1 - 1, P::gamma1>(v, y[r]);
    }
}

#define DRELM_MLDSA_SAMPLING(P)                                                                \
    template void SampleInBall<P::tau, P::c_tilde_size>(const std::uint8_t*, Poly&) noexcept;  \
    template void ExpandA<P>(const std::uint8_t*, PolyMatrix<P::k, P::l>&) noexcept;           \
    template void ExpandS<P>(const std::uint8_t*, PolyVec<P::l>&, PolyVec<P::k>&) noexcept;    \
    template void ExpandMask<P>(const std::uint8_t*, int, PolyVec<P::l>&) noexcept;

DRELM_MLDSA_SAMPLING(MlDsa44Params)
DRELM_MLDSA_SAMPLING(MlDsa65Params)
DRELM_MLDSA_SAMPLING(MlDsa87Params)
#undef DRELM_MLDSA_SAMPLING

template void RejBoundedPoly<2>(const std::uint8_t*, Poly&) noexcept;
template void RejBoundedPoly<4>(const std::uint8_t*, Poly&) noexcept;

}  // namespace drelm::core::algo::mldsa
