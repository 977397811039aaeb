#include "core/algo/mldsa/encoding.hpp"

#include <bit>
#include <cstring>

#include "core/algo/mldsa/poly_ops.hpp"

namespace drelm::core::algo::mldsa {
namespace {

// Coefficients per group: a group fills whole bytes and fits two 64-bit words.
constexpr int group_of(int bits) { return 8 * bits <= 128 ? 8 : 4; }

// The low `size` bytes of word to out, least significant first.
inline void put_bytes(std::uint8_t* out, std::uint64_t word, int size) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &word, static_cast<std::size_t>(size));
    } else {
        for (int b = 0; b < size; ++b) out[b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
}

// The inverse: `size` bytes from in, the first the least significant.
inline std::uint64_t get_bytes(const std::uint8_t* in, int size) noexcept {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, in, static_cast<std::size_t>(size));
    } else {
        for (int b = 0; b < size; ++b) word |= std::uint64_t{in[b]} << (8 * b);
    }
    return word;
}

// 256 values of Bits bits each, value(i) for coefficient i, into 32 * Bits bytes, least
// significant bit first: IntegerToBits and BitsToBytes (Algorithms 9 and 12) in one pass, as the
// packing algorithms use them. A group wider than 64 bits (t1, t0, z) is built as two halves of
// at most 64 bits each, joined by two shifts: shifts of 128-bit values take several instructions
// each. The values pass through registers only, so packing a secret polynomial leaves no copy
// of it behind.
template <int Bits, typename Value>
void pack_bits(Value value, std::uint8_t* out) noexcept {
    constexpr int kGroup = group_of(Bits);
    constexpr int kBytes = kGroup * Bits / 8;
    static_assert(kGroup * Bits % 8 == 0);
    auto field = [&](int i) { return std::uint64_t{static_cast<std::uint32_t>(value(i))}; };
    for (int i = 0; i < kN; i += kGroup, out += kBytes) {
        if constexpr (kGroup * Bits <= 64) {
            std::uint64_t word = 0;
            for (int k = 0; k < kGroup; ++k) word |= field(i + k) << (k * Bits);
            put_bytes(out, word, kBytes);
        } else {
            constexpr int kHalf = kGroup / 2, kHalfBits = kHalf * Bits;
            static_assert(kHalfBits < 64);
            std::uint64_t low = 0, high = 0;
            for (int k = 0; k < kHalf; ++k) {
                low |= field(i + k) << (k * Bits);
                high |= field(i + kHalf + k) << (k * Bits);
            }
            put_bytes(out, low | high << kHalfBits, 8);
            put_bytes(out + 8, high >> (64 - kHalfBits), kBytes - 8);
        }
    }
}

// The inverse, BytesToBits and BitsToInteger (Algorithms 13 and 10) in one pass: store(i, x)
// takes value x of coefficient i.
template <int Bits, typename Store>
void unpack_bits(const std::uint8_t* in, Store store) noexcept {
    constexpr int kGroup = group_of(Bits);
    constexpr int kBytes = kGroup * Bits / 8;
    constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
    for (int i = 0; i < kN; i += kGroup, in += kBytes) {
        if constexpr (kGroup * Bits <= 64) {
            const std::uint64_t word = get_bytes(in, kBytes);
            for (int k = 0; k < kGroup; ++k) store(i + k, static_cast<std::uint32_t>((word >> (k * Bits)) & kMask));
        } else {
            constexpr int kHalf = kGroup / 2, kHalfBits = kHalf * Bits;
            const std::uint64_t first = get_bytes(in, 8), second = get_bytes(in + 8, kBytes - 8);
            const std::uint64_t high = first >> kHalfBits | second << (64 - kHalfBits);
            for (int k = 0; k < kHalf; ++k) {
                store(i + k, static_cast<std::uint32_t>((first >> (k * Bits)) & kMask));
                store(i + kHalf + k, static_cast<std::uint32_t>((high >> (k * Bits)) & kMask));
            }
        }
    }
}

}  // namespace

// FIPS 204, Algorithm 16 (SimpleBitPack).
template <std::int32_t B>
void SimpleBitPack(const Poly& w, std::uint8_t* out) noexcept {
    pack_bits<bitlen(B)>([&](int i) { return w[i]; }, out);
}

// FIPS 204, Algorithm 18 (SimpleBitUnpack).
template <std::int32_t B>
void SimpleBitUnpack(const std::uint8_t* v, Poly& w) noexcept {
    unpack_bits<bitlen(B)>(v, [&](int i, std::uint32_t x) { w[i] = static_cast<std::int32_t>(x); });
}

// FIPS 204, Algorithm 17 (BitPack).
template <std::int32_t A, std::int32_t B>
void BitPack(const Poly& w, std::uint8_t* out) noexcept {
    pack_bits<bitlen(A + B)>([&](int i) { return B - w[i]; }, out);
}

// FIPS 204, Algorithm 19 (BitUnpack).
template <std::int32_t A, std::int32_t B>
void BitUnpack(const std::uint8_t* v, Poly& w) noexcept {
    unpack_bits<bitlen(A + B)>(v, [&](int i, std::uint32_t x) { w[i] = B - static_cast<std::int32_t>(x); });
}

// FIPS 204, Algorithm 20 (HintBitPack).
template <typename P>
void HintBitPack(const PolyVec<P::k>& h, std::uint8_t* out) noexcept {
    std::memset(out, 0, P::omega + P::k);
    int index = 0;
    for (int i = 0; i < P::k; ++i) {
        for (int j = 0; j < kN; ++j)
            if (h[i][j] != 0) out[index++] = static_cast<std::uint8_t>(j);
        out[P::omega + i] = static_cast<std::uint8_t>(index);
    }
}

// FIPS 204, Algorithm 21 (HintBitUnpack).
template <typename P>
bool HintBitUnpack(const std::uint8_t* y, PolyVec<P::k>& h) noexcept {
    for (Poly& p : h) p.fill(0);
    int index = 0;
    for (int i = 0; i < P::k; ++i) {
        const int end = y[P::omega + i];
        if (end < index || end > P::omega) return false;
        const int first = index;
        while (index < end) {
            if (index > first && y[index - 1] >= y[index]) return false;
            h[i][y[index]] = 1;
            ++index;
        }
    }
    for (int i = index; i < P::omega; ++i)
        if (y[i] != 0) return false;
    return true;
}

namespace {
constexpr std::int32_t kT1Max = (1 << (bitlen(kQ - 1) - kD)) - 1;  // 1023
constexpr std::int32_t kT0Low = (1 << (kD - 1)) - 1;
constexpr std::int32_t kT0High = 1 << (kD - 1);
}  // namespace

// FIPS 204, Algorithm 22 (pkEncode).
template <typename P>
void pkEncode(const std::uint8_t* rho, const PolyVec<P::k>& t1, std::uint8_t* pk) noexcept {
    std::memcpy(pk, rho, kRhoSize);
    for (int i = 0; i < P::k; ++i)
        SimpleBitPack<kT1Max>(t1[i], pk + kRhoSize + i * P::kT1PolySize);
}

// FIPS 204, Algorithm 23 (pkDecode).
template <typename P>
void pkDecode(const std::uint8_t* pk, const std::uint8_t*& rho, PolyVec<P::k>& t1) noexcept {
    rho = pk;
    for (int i = 0; i < P::k; ++i)
        SimpleBitUnpack<kT1Max>(pk + kRhoSize + i * P::kT1PolySize, t1[i]);
}

// FIPS 204, Algorithm 24 (skEncode).
template <typename P>
void skEncode(const std::uint8_t* rho, const std::uint8_t* key, const std::uint8_t* tr,
              const PolyVec<P::l>& s1, const PolyVec<P::k>& s2, const PolyVec<P::k>& t0,
              std::uint8_t* sk) noexcept {
    std::memcpy(sk, rho, kRhoSize);
    std::memcpy(sk + kRhoSize, key, kKeySize);
    std::memcpy(sk + kRhoSize + kKeySize, tr, kTrSize);
    std::uint8_t* out = sk + kRhoSize + kKeySize + kTrSize;
    for (const Poly& p : s1) {
        BitPack<P::eta, P::eta>(p, out);
        out += P::kEtaPolySize;
    }
    for (const Poly& p : s2) {
        BitPack<P::eta, P::eta>(p, out);
        out += P::kEtaPolySize;
    }
    for (const Poly& p : t0) {
        BitPack<kT0Low, kT0High>(p, out);
        out += P::kT0PolySize;
    }
}

namespace portable {

template <int Eta>
void unpack_eta(const std::uint8_t* v, Poly& s) noexcept {
    BitUnpack<Eta, Eta>(v, s);
}

template void unpack_eta<2>(const std::uint8_t*, Poly&) noexcept;
template void unpack_eta<4>(const std::uint8_t*, Poly&) noexcept;

void unpack_t0(const std::uint8_t* v, Poly& t0) noexcept { BitUnpack<kT0Low, kT0High>(v, t0); }

}  // namespace portable

// FIPS 204, Algorithm 25 (skDecode).
template <typename P>
void skDecode(const std::uint8_t* sk, const std::uint8_t*& rho, const std::uint8_t*& key,
              const std::uint8_t*& tr, PolyVec<P::l>& s1, PolyVec<P::k>& s2,
              PolyVec<P::k>& t0) noexcept {
    rho = sk;
    key = sk + kRhoSize;
    tr = sk + kRhoSize + kKeySize;
    const std::uint8_t* in = sk + kRhoSize + kKeySize + kTrSize;
    for (Poly& p : s1) {
        unpack_eta<P::eta>(in, p);
        in += P::kEtaPolySize;
    }
    for (Poly& p : s2) {
        unpack_eta<P::eta>(in, p);
        in += P::kEtaPolySize;
    }
    for (Poly& p : t0) {
        unpack_t0(in, p);
        in += P::kT0PolySize;
    }
}

// FIPS 204, Algorithm 26 (sigEncode).
template <typename P>
void sigEncode(const std::uint8_t* c_tilde, const PolyVec<P::l>& z, const PolyVec<P::k>& h,
               std::uint8_t* sigma) noexcept {
    std::memcpy(sigma, c_tilde, P::kCTildeSize);
    std::uint8_t* out = sigma + P::kCTildeSize;
    for (const Poly& p : z) {
        BitPack<P::gamma1 - 1, P::gamma1>(p, out);
        out += P::kZPolySize;
    }
    HintBitPack<P>(h, out);
}

// FIPS 204, Algorithm 27 (sigDecode).
template <typename P>
bool sigDecode(const std::uint8_t* sigma, const std::uint8_t*& c_tilde, PolyVec<P::l>& z,
               PolyVec<P::k>& h) noexcept {
    c_tilde = sigma;
    const std::uint8_t* in = sigma + P::kCTildeSize;
    for (Poly& p : z) {
        unpack_mask<P::gamma1>(in, p);
        in += P::kZPolySize;
    }
    return HintBitUnpack<P>(in, h);
}

// FIPS 204, Algorithm 28 (w1Encode).
template <typename P>
void w1Encode(const PolyVec<P::k>& w1, std::uint8_t* out) noexcept {
    for (int i = 0; i < P::k; ++i)
        SimpleBitPack<(kQ - 1) / (2 * P::gamma2) - 1>(w1[i], out + i * P::kW1PolySize);
}

#define DRELM_MLDSA_ENCODING(P)                                                                \
    template void HintBitPack<P>(const PolyVec<P::k>&, std::uint8_t*) noexcept;                \
    template bool HintBitUnpack<P>(const std::uint8_t*, PolyVec<P::k>&) noexcept;              \
    template void pkEncode<P>(const std::uint8_t*, const PolyVec<P::k>&, std::uint8_t*) noexcept; \
    template void pkDecode<P>(const std::uint8_t*, const std::uint8_t*&, PolyVec<P::k>&) noexcept; \
    template void skEncode<P>(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,   \
                              const PolyVec<P::l>&, const PolyVec<P::k>&, const PolyVec<P::k>&, \
                              std::uint8_t*) noexcept;                                         \
    template void skDecode<P>(const std::uint8_t*, const std::uint8_t*&, const std::uint8_t*&, \
                              const std::uint8_t*&, PolyVec<P::l>&, PolyVec<P::k>&,            \
                              PolyVec<P::k>&) noexcept;                                        \
    template void sigEncode<P>(const std::uint8_t*, const PolyVec<P::l>&, const PolyVec<P::k>&, \
                               std::uint8_t*) noexcept;                                        \
    template bool sigDecode<P>(const std::uint8_t*, const std::uint8_t*&, PolyVec<P::l>&,      \
                               PolyVec<P::k>&) noexcept;                                       \
    template void w1Encode<P>(const PolyVec<P::k>&, std::uint8_t*) noexcept;

DRELM_MLDSA_ENCODING(MlDsa44Params)
DRELM_MLDSA_ENCODING(MlDsa65Params)
DRELM_MLDSA_ENCODING(MlDsa87Params)
#undef DRELM_MLDSA_ENCODING

// Parameter sets sharing eta (44 and 87) or gamma1 (65 and 87) share these.
template void BitPack<2, 2>(const Poly&, std::uint8_t*) noexcept;
template void BitPack<4, 4>(const Poly&, std::uint8_t*) noexcept;
template void BitUnpack<2, 2>(const std::uint8_t*, Poly&) noexcept;
template void BitUnpack<4, 4>(const std::uint8_t*, Poly&) noexcept;
template void BitUnpack<(1 << 17) - 1, (1 << 17)>(const std::uint8_t*, Poly&) noexcept;
template void BitUnpack<(1 << 19) - 1, (1 << 19)>(const std::uint8_t*, Poly&) noexcept;
template void SimpleBitPack<1023>(const Poly&, std::uint8_t*) noexcept;
template void SimpleBitUnpack<1023>(const std::uint8_t*, Poly&) noexcept;

}  // namespace drelm::core::algo::mldsa
