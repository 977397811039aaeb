/*
 * Expands short seeds into the polynomials of ML-DSA by squeezing SHAKE output into stack buffers
 * and parsing it. The matrix, secret and mask expanders split their entries into groups of four,
 * write the entry's index behind the fixed seed prefix and run four sponges in step. Rejection
 * parsers take a fill level j and return the new one, so squeezing goes on block by block until
 * 256 coefficients are in place; the mask needs no rejection. The parsers defined here are the
 * portable ones, while the samplers call the dispatchers of poly_ops.hpp, which choose between
 * these and AVX2.
 */
#include "core/algo/mldsa/sampling.hpp"

#include <array>
#include <cstring>

#include "core/algo/keccak/keccak.hpp"
#include "core/algo/mldsa/encoding.hpp"
#include "core/algo/mldsa/poly_ops.hpp"

namespace drelm::core::algo::mldsa {

using keccak::Shake128;
using keccak::Shake128X4;
using keccak::Shake256;
using keccak::Shake256X4;

namespace portable {

// A block of 168 bytes is exactly 56 candidates, so none straddles two blocks.
int rej_uniform(Poly& a, int j, const std::uint8_t* bytes, std::size_t size) noexcept {
    // A trailing one or two bytes that make no full candidate are ignored, and so is whatever is
    // left once a is full.
    for (std::size_t at = 0; at + 3 <= size && j < kN; at += 3) {
        // Little-endian with the top bit cleared, so z lies in [0, 2^23). Bytes 00 E0 7F give
        // 8380416 = q - 1, which is kept; 01 E0 7F give q, which is dropped. Reducing instead of
        // dropping would make the small values more likely.
        const std::int32_t z = bytes[at] | (bytes[at + 1] << 8) | ((bytes[at + 2] & 0x7F) << 16);
        if (z < kQ) a[j++] = z;
    }
    return j;
}

template <int Eta>
int rej_bounded(Poly& a, int j, const std::uint8_t* bytes, std::size_t size) noexcept {
    static_assert(Eta == 2 || Eta == 4);
    // For eta 2 the 15 accepted values cover each residue mod 5 three times, which keeps the
    // result uniform: b = 7 gives 0, b = 14 gives -2. For eta 4 the values 0 to 8 map straight to
    // 4 down to -4.
    auto accept = [&](int b) {
        if constexpr (Eta == 2) {
            if (b < 15) a[j++] = 2 - b % 5;
        } else {
            if (b < 9) a[j++] = 4 - b;
        }
    };
    for (std::size_t at = 0; at < size && j < kN; ++at) {
        accept(bytes[at] & 0x0F);
        // The low half may have just filled the last place; without this second check the high
        // half would be written to a[256].
        if (j < kN) accept(bytes[at] >> 4);
    }
    return j;
}

template int rej_bounded<2>(Poly&, int, const std::uint8_t*, std::size_t) noexcept;
template int rej_bounded<4>(Poly&, int, const std::uint8_t*, std::size_t) noexcept;

template <std::int32_t Gamma1>
void unpack_mask(const std::uint8_t* v, Poly& y) noexcept {
    BitUnpack<Gamma1 - 1, Gamma1>(v, y);
}

// Two instantiations serve three parameter sets, since ML-DSA-65 and -87 share gamma1.
template void unpack_mask<MlDsa44Params::gamma1>(const std::uint8_t*, Poly&) noexcept;
template void unpack_mask<MlDsa65Params::gamma1>(const std::uint8_t*, Poly&) noexcept;

}  // namespace portable

namespace {

// Five blocks of SHAKE128 nearly always give the 256 coefficients of RejNTTPoly (about 771
// bytes are used); two blocks of SHAKE256 those of RejBoundedPoly (about 137 bytes for eta 2,
// 228 for eta 4).
constexpr std::size_t kUniformBlocks = 5;
// 272 bytes are 544 half bytes. Eta 4 accepts 9 in 16 of them, about 306 on average for the 256
// needed.
constexpr std::size_t kBoundedBlocks = 2;

// Draws four polynomials at once with a four-way SHAKE (four runs of Algorithm 30 or 31 side by
// side): `Xof` over `seed_size`-byte seeds, `blocks` blocks first and one more for those still
// short, `parse` taking the bytes.
template <typename Xof, std::size_t Blocks, typename Parse>
void sample_four(const std::array<const std::uint8_t*, 4>& seeds, std::size_t seed_size,
                 const std::array<Poly*, 4>& out, Parse parse) noexcept {
    std::uint8_t buffer[4][Blocks * Xof::kRate];
    Xof xof;
    xof.absorb_all(seeds, seed_size);
    xof.squeeze_blocks({buffer[0], buffer[1], buffer[2], buffer[3]}, Blocks);
    int filled[4];
    bool short_of_some = false;
    for (int i = 0; i < 4; ++i) {
        filled[i] = parse(*out[i], 0, buffer[i], sizeof buffer[i]);
        short_of_some |= filled[i] < kN;
    }
    // Each lane goes on where its own stream stopped, so the result equals that of a single sponge
    // run alone.
    while (short_of_some) {
        xof.squeeze_blocks({buffer[0], buffer[1], buffer[2], buffer[3]}, 1);
        short_of_some = false;
        for (int i = 0; i < 4; ++i) {
            // The four sponges advance together, so a full lane is squeezed as well, but its block
            // is ignored. A lane that repeats the first seed fills up in the same round as the
            // first and never prolongs the loop.
            if (filled[i] < kN) filled[i] = parse(*out[i], filled[i], buffer[i], Xof::kRate);
            short_of_some |= filled[i] < kN;
        }
    }
}

// Calls draw(first, count) over 0 .. total - 1 in groups of four; the last group may be short.
template <typename Draw>
void in_groups_of_four(int total, Draw draw) {
    // A total of 11 gives the calls (0, 4), (4, 4) and (8, 3).
    for (int first = 0; first < total; first += 4) draw(first, total - first < 4 ? total - first : 4);
}

}  // namespace

// FIPS 204, Algorithm 30 (RejNTTPoly).
void RejNTTPoly(const std::uint8_t* seed, Poly& a) noexcept {
    std::uint8_t buffer[kUniformBlocks * Shake128::kRate];
    Shake128 g;
    g.absorb(seed, kRhoSize + 2);
    g.squeeze_blocks(buffer, kUniformBlocks);
    int j = rej_uniform(a, 0, buffer, sizeof buffer);
    // The block overwrites the start of the buffer, which has been parsed by now; j carries the
    // progress over.
    while (j < kN) {
        g.squeeze_blocks(buffer, 1);
        j = rej_uniform(a, j, buffer, Shake128::kRate);
    }
}

// FIPS 204, Algorithm 31 (RejBoundedPoly).
template <int Eta>
void RejBoundedPoly(const std::uint8_t* seed, Poly& a) noexcept {
    std::uint8_t buffer[kBoundedBlocks * Shake256::kRate];
    Shake256 h;
    h.absorb(seed, kRhoPrimeSize + 2);
    h.squeeze_blocks(buffer, kBoundedBlocks);
    int j = rej_bounded<Eta>(a, 0, buffer, sizeof buffer);
    while (j < kN) {
        h.squeeze_blocks(buffer, 1);
        j = rej_bounded<Eta>(a, j, buffer, Shake256::kRate);
    }
}

// FIPS 204, Algorithm 29 (SampleInBall).
template <int Tau, std::size_t CTildeSize>
void SampleInBall(const std::uint8_t* c_tilde, Poly& c) noexcept {
    std::uint8_t block[Shake256::kRate];
    Shake256 h;
    h.absorb(c_tilde, CTildeSize);
    h.squeeze_blocks(block, 1);
    // The first 8 bytes are the signs, bit by bit from the least significant.
    std::uint64_t signs = 0;
    for (int i = 0; i < 8; ++i) signs |= std::uint64_t{block[i]} << (8 * i);
    // Positions start behind the sign bytes, leaving 128 bytes of the first block before next_byte
    // has to squeeze again.
    std::size_t at = 8;
    auto next_byte = [&]() -> int {
        if (at == Shake256::kRate) {
            h.squeeze_blocks(block, 1);
            at = 0;
        }
        return block[at++];
    };
    c.fill(0);
    // An in-place shuffle: each step adds one nonzero coefficient, so tau steps leave exactly tau.
    // The 64 sign bits suffice because tau is at most 60.
    for (int i = kN - Tau; i < kN; ++i) {
        // Bytes above i are dropped, not reduced, so that j is uniform in 0 .. i.
        int j = next_byte();
        while (j > i) j = next_byte();
        // The old c[j] has to move before the sign replaces it. c[i] is still 0 here, as earlier
        // steps wrote only below i; with j == i the copy changes nothing.
        c[i] = c[j];
        c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
        signs >>= 1;
    }
}

// FIPS 204, Algorithm 32 (ExpandA): entry (r, s) of A-hat is RejNTTPoly(rho || s || r). Four
// entries are drawn at a time; a short last group repeats its first seed into a scratch
// polynomial.
template <typename P>
void ExpandA(const std::uint8_t* rho, PolyMatrix<P::k, P::l>& a) noexcept {
    std::uint8_t seeds[4][kRhoSize + 2];
    for (auto& seed : seeds) std::memcpy(seed, rho, kRhoSize);
    Poly scratch;
    in_groups_of_four(P::k * P::l, [&](int first, int count) {
        std::array<Poly*, 4> out;
        for (int i = 0; i < 4; ++i) {
            const int entry = first + (i < count ? i : 0);
            // Row by row: with l = 5, entry 13 is row 2, column 3. The seed takes the column
            // first.
            const int r = entry / P::l, s = entry % P::l;
            seeds[i][kRhoSize] = static_cast<std::uint8_t>(s);
            seeds[i][kRhoSize + 1] = static_cast<std::uint8_t>(r);
            out[i] = i < count ? &a[r][s] : &scratch;
        }
        if (count == 1) {
            RejNTTPoly(seeds[0], *out[0]);
            return;
        }
        sample_four<Shake128X4, kUniformBlocks>({seeds[0], seeds[1], seeds[2], seeds[3]},
                                                kRhoSize + 2, out,
                                                [](Poly& p, int j, const std::uint8_t* b, std::size_t n) {
                                                    return rej_uniform(p, j, b, n);
                                                });
    });
}

// FIPS 204, Algorithm 33 (ExpandS): s1[r] = RejBoundedPoly(rho' || r) and
// s2[r] = RejBoundedPoly(rho' || r + l), r as 2 bytes.
template <typename P>
void ExpandS(const std::uint8_t* rho_prime, PolyVec<P::l>& s1, PolyVec<P::k>& s2) noexcept {
    std::uint8_t seeds[4][kRhoPrimeSize + 2];
    for (auto& seed : seeds) std::memcpy(seed, rho_prime, kRhoPrimeSize);
    Poly scratch;
    in_groups_of_four(P::l + P::k, [&](int first, int count) {
        std::array<Poly*, 4> out;
        for (int i = 0; i < 4; ++i) {
            const int r = first + (i < count ? i : 0);
            seeds[i][kRhoPrimeSize] = static_cast<std::uint8_t>(r);
            seeds[i][kRhoPrimeSize + 1] = static_cast<std::uint8_t>(r >> 8);
            // The index runs on from s1 into s2: with l = 5, r = 7 fills s2[2]. Spare lanes all
            // write to scratch, which is never read.
            out[i] = i >= count ? &scratch : r < P::l ? &s1[r] : &s2[r - P::l];
        }
        if (count == 1) {
            RejBoundedPoly<P::eta>(seeds[0], *out[0]);
            return;
        }
        sample_four<Shake256X4, kBoundedBlocks>({seeds[0], seeds[1], seeds[2], seeds[3]},
                                                kRhoPrimeSize + 2, out,
                                                [](Poly& p, int j, const std::uint8_t* b, std::size_t n) {
                                                    return rej_bounded<P::eta>(p, j, b, n);
                                                });
    });
}

// FIPS 204, Algorithm 34 (ExpandMask): y[r] = BitUnpack(H(rho'' || kappa + r, 32 c), gamma1 - 1,
// gamma1), the counter as 2 bytes.
template <typename P>
void ExpandMask(const std::uint8_t* rho_prime2, int kappa, PolyVec<P::l>& y) noexcept {
    // Rounded up to whole blocks: 576 or 640 bytes both take 5 blocks, 680 bytes. The remainder
    // also keeps the reads of unpack_mask past the encoding inside v.
    constexpr std::size_t kBlocks = (P::kZPolySize + Shake256::kRate - 1) / Shake256::kRate;
    std::uint8_t seeds[4][kRhoPrimeSize + 2];
    std::uint8_t v[4][kBlocks * Shake256::kRate];
    for (auto& seed : seeds) std::memcpy(seed, rho_prime2, kRhoPrimeSize);
    in_groups_of_four(P::l, [&](int first, int count) {
        for (int i = 0; i < 4; ++i) {
            // One call uses the counters kappa .. kappa + l - 1. Spare lanes repeat the first
            // counter and need no scratch polynomial, since only `count` lanes are unpacked.
            const int counter = kappa + first + (i < count ? i : 0);
            seeds[i][kRhoPrimeSize] = static_cast<std::uint8_t>(counter);
            seeds[i][kRhoPrimeSize + 1] = static_cast<std::uint8_t>(counter >> 8);
        }
        // Reached with l = 5, whose fifth polynomial is left alone in the last group.
        if (count == 1) {
            Shake256 h;
            h.absorb(seeds[0], kRhoPrimeSize + 2);
            h.squeeze(v[0], P::kZPolySize);
        } else {
            Shake256X4 h;
            h.absorb_all({seeds[0], seeds[1], seeds[2], seeds[3]}, kRhoPrimeSize + 2);
            h.squeeze_blocks({v[0], v[1], v[2], v[3]}, kBlocks);
        }
        for (int i = 0; i < count; ++i) unpack_mask<P::gamma1>(v[i], y[first + i]);
    });
}

#define DRELM_MLDSA_SAMPLING(P)                                                                \
    template void SampleInBall<P::tau, P::kCTildeSize>(const std::uint8_t*, Poly&) noexcept;  \
    template void ExpandA<P>(const std::uint8_t*, PolyMatrix<P::k, P::l>&) noexcept;           \
    template void ExpandS<P>(const std::uint8_t*, PolyVec<P::l>&, PolyVec<P::k>&) noexcept;    \
    template void ExpandMask<P>(const std::uint8_t*, int, PolyVec<P::l>&) noexcept;

DRELM_MLDSA_SAMPLING(MlDsa44Params)
DRELM_MLDSA_SAMPLING(MlDsa65Params)
DRELM_MLDSA_SAMPLING(MlDsa87Params)
#undef DRELM_MLDSA_SAMPLING

template void RejBoundedPoly<2>(const std::uint8_t*, Poly&) noexcept;
// Instantiated by eta outside the macro: ML-DSA-44 and -87 both use eta 2, and an explicit
// instantiation may appear only once.
template void RejBoundedPoly<4>(const std::uint8_t*, Poly&) noexcept;

}  // namespace drelm::core::algo::mldsa
