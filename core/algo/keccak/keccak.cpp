#include "core/algo/keccak/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/secret.hpp"

namespace drelm::core::algo::keccak {
namespace {

constexpr int kRounds = 24;

// rc(t): the output of the degree-8 LFSR that defines the round constants.
constexpr bool rc_bit(int t) {
    if (t % 255 == 0) return true;
    unsigned r = 0x01;
    for (int i = 1; i <= t % 255; ++i) {
        r <<= 1;
        if (r & 0x100) r ^= 0x171;  // x^8 + x^6 + x^5 + x^4 + 1
    }
    return r & 1;
}

constexpr std::array<std::uint64_t, kRounds> make_round_constants() {
    std::array<std::uint64_t, kRounds> rc{};
    for (int round = 0; round < kRounds; ++round)
        for (int j = 0; j <= 6; ++j)
            if (rc_bit(j + 7 * round)) rc[round] |= std::uint64_t{1} << ((1 << j) - 1);
    return rc;
}

// The rho offsets of lane x + 5y: (t + 1)(t + 2) / 2 along the walk (x, y) -> (y, 2x + 3y).
constexpr std::array<int, 25> make_rho_offsets() {
    std::array<int, 25> offsets{};
    int x = 1, y = 0;
    for (int t = 0; t < 24; ++t) {
        offsets[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        const int next_y = (2 * x + 3 * y) % 5;
        x = y;
        y = next_y;
    }
    return offsets;
}

constexpr auto kRoundConstants = make_round_constants();
constexpr auto kRhoOffsets = make_rho_offsets();

// One round from `a` into `e`. pi moves lane (x', y') = (x + 3y, x) to (x, y), so row y of the
// result is built from the rotated lanes A[(x + 3y) mod 5, x] before chi mixes the row.
inline __attribute__((always_inline)) void round(const std::uint64_t* a, std::uint64_t* e,
                                                 std::uint64_t round_constant) noexcept {
    std::uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    std::uint64_t d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
        std::uint64_t b[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const int source = (x + 3 * y) % 5 + 5 * x;
            b[x] = std::rotl(a[source] ^ d[(x + 3 * y) % 5], kRhoOffsets[source]);
        }
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) e[x + 5 * y] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
    }
    e[0] ^= round_constant;
}

inline std::uint8_t* state_bytes(State& state) noexcept {
    return reinterpret_cast<std::uint8_t*>(state.data());
}

// Byte i of the state is byte i % 8 (least significant first) of lane i / 8.
void xor_bytes(State& state, std::size_t offset, const std::uint8_t* data, std::size_t size) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint8_t* bytes = state_bytes(state) + offset;
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t lane, in;
            std::memcpy(&lane, bytes + i, 8);
            std::memcpy(&in, data + i, 8);
            lane ^= in;
            std::memcpy(bytes + i, &lane, 8);
        }
        for (; i < size; ++i) bytes[i] ^= data[i];
    } else {
        for (std::size_t i = 0; i < size; ++i)
            state[(offset + i) / 8] ^= std::uint64_t{data[i]} << (8 * ((offset + i) % 8));
    }
}

void copy_bytes(const State& state, std::size_t offset, std::uint8_t* out, std::size_t size) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, reinterpret_cast<const std::uint8_t*>(state.data()) + offset, size);
    } else {
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<std::uint8_t>(state[(offset + i) / 8] >> (8 * ((offset + i) % 8)));
    }
}

}  // namespace

// The lanes are copied into locals so that the compiler can keep them in registers across the
// fully unrolled rounds; the caller's state (wiped by its owner) is the only copy in memory that
// this function writes.
void keccak_f1600(State& state) noexcept {
    std::uint64_t a[25], e[25];
    std::memcpy(a, state.data(), sizeof a);
#pragma GCC unroll 12
    for (int r = 0; r < kRounds; r += 2) {
        round(a, e, kRoundConstants[r]);
        round(e, a, kRoundConstants[r + 1]);
    }
    std::memcpy(state.data(), a, sizeof a);
}

template <std::size_t RateBytes>
Shake<RateBytes>::~Shake() {
    base::secure_wipe(state_.data(), sizeof state_);
}

template <std::size_t RateBytes>
void Shake<RateBytes>::absorb(const std::uint8_t* data, std::size_t size) noexcept {
    if (squeezing_) std::abort();
    while (size > 0) {
        const std::size_t take = std::min(size, kRate - position_);
        xor_bytes(state_, position_, data, take);
        position_ += take;
        data += take;
        size -= take;
        if (position_ == kRate) {
            keccak_f1600(state_);
            position_ = 0;
        }
    }
}

template <std::size_t RateBytes>
void Shake<RateBytes>::finalize() noexcept {
    if (squeezing_) return;
    // The SHAKE domain bits 1111 followed by the first bit of pad10*1; the last bit of the block
    // closes the padding.
    const std::uint8_t first = 0x1F, last = 0x80;
    xor_bytes(state_, position_, &first, 1);
    xor_bytes(state_, kRate - 1, &last, 1);
    keccak_f1600(state_);
    position_ = 0;
    squeezing_ = true;
}

template <std::size_t RateBytes>
void Shake<RateBytes>::squeeze(std::uint8_t* out, std::size_t size) noexcept {
    finalize();
    while (size > 0) {
        if (position_ == kRate) {
            keccak_f1600(state_);
            position_ = 0;
        }
        const std::size_t take = std::min(size, kRate - position_);
        copy_bytes(state_, position_, out, take);
        position_ += take;
        out += take;
        size -= take;
    }
}

template <std::size_t RateBytes>
void Shake<RateBytes>::squeeze_blocks(std::uint8_t* out, std::size_t blocks) noexcept {
    finalize();
    if (position_ != 0 && position_ != kRate) std::abort();
    for (std::size_t i = 0; i < blocks; ++i) {
        if (position_ == kRate) keccak_f1600(state_);
        copy_bytes(state_, 0, out + i * kRate, kRate);
        position_ = kRate;
    }
}

template <std::size_t RateBytes>
void Shake<RateBytes>::reset() noexcept {
    base::secure_wipe(state_.data(), sizeof state_);
    position_ = 0;
    squeezing_ = false;
}

template class Shake<168>;
template class Shake<136>;

void shake128(base::ByteView input, std::span<std::uint8_t> out) noexcept {
    Shake128 xof;
    xof.absorb(input);
    xof.squeeze(out);
}

void shake256(base::ByteView input, std::span<std::uint8_t> out) noexcept {
    Shake256 xof;
    xof.absorb(input);
    xof.squeeze(out);
}

base::Bytes shake128(base::ByteView input, std::size_t size) {
    base::Bytes out(size);
    shake128(input, out);
    return out;
}

base::Bytes shake256(base::ByteView input, std::size_t size) {
    base::Bytes out(size);
    shake256(input, out);
    return out;
}

}  // namespace drelm::core::algo::keccak
