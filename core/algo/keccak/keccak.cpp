/*
 * Implements SHAKE128 and SHAKE256 as a sponge: input is xored into the first kRate bytes of the
 * state, a full block is permuted, and output is read from the same bytes. position_ is the offset
 * in the current block in both phases, and squeezing_ marks the switch between them. Call absorb
 * as often as needed, then squeeze, which finalizes by itself; absorbing again needs a reset
 * first.
 */
#include "core/algo/keccak/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/secret.hpp"
#include "core/algo/keccak/permutation.hpp"

namespace drelm::core::algo::keccak {
namespace {

inline std::uint8_t* state_bytes(State& state) noexcept {
    return reinterpret_cast<std::uint8_t*>(state.data());
}

// Byte i of the state is byte i % 8 (least significant first) of lane i / 8.
void xor_bytes(State& state, std::size_t offset, const std::uint8_t* data, std::size_t size) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint8_t* bytes = state_bytes(state) + offset;
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            // Both sides go through memcpy because neither the state offset nor the input has to
            // be 8-byte aligned.
            std::uint64_t lane, in;
            std::memcpy(&lane, bytes + i, 8);
            std::memcpy(&in, data + i, 8);
            lane ^= in;
            std::memcpy(bytes + i, &lane, 8);
        }
        for (; i < size; ++i) bytes[i] ^= data[i];
    } else {
        // Goes through lane values because memory order differs here. Byte 10 belongs to lane 1
        // and is shifted by 16 bits.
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

namespace {
// andn for chi, and rorx for rho and theta: a rotation into another register without a move.
__attribute__((target("bmi,bmi2"), noinline)) void permute_bmi(std::uint64_t* lanes) { permute(lanes); }
__attribute__((noinline)) void permute_default(std::uint64_t* lanes) { permute(lanes); }
}

void keccak_f1600(State& state) noexcept {
    std::uint64_t lanes[25];
    std::memcpy(lanes, state.data(), sizeof lanes);
    // The processor is queried once, on the first call. Both extensions are required because
    // permute_bmi is compiled for both and could hit an illegal instruction elsewhere.
    static const bool bmi = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    if (bmi) permute_bmi(lanes); else permute_default(lanes);
    std::memcpy(state.data(), lanes, sizeof lanes);
}

template <std::size_t RateBytes>
Shake<RateBytes>::~Shake() {
    base::secure_wipe(state_.data(), sizeof state_);
}

template <std::size_t RateBytes>
void Shake<RateBytes>::absorb(const std::uint8_t* data, std::size_t size) noexcept {
    // The padding is already in the state, so later input could no longer give a valid SHAKE
    // result.
    if (squeezing_) std::abort();
    while (size > 0) {
        const std::size_t take = std::min(size, kRate - position_);
        xor_bytes(state_, position_, data, take);
        position_ += take;
        data += take;
        size -= take;
        // Permuting as soon as a block is full keeps position_ below kRate, so finalize() has room
        // for its padding byte. With a rate of 168, 200 bytes are taken as 168 and 32.
        if (position_ == kRate) {
            keccak_f1600(state_);
            position_ = 0;
        }
    }
}

template <std::size_t RateBytes>
void Shake<RateBytes>::finalize() noexcept {
    // Makes repeated calls harmless, as every squeeze comes through here.
    if (squeezing_) return;
    // The SHAKE domain bits 1111 followed by the first bit of pad10*1; the last bit of the block
    // closes the padding.
    const std::uint8_t first = 0x1F, last = 0x80;
    xor_bytes(state_, position_, &first, 1);
    // With position_ at kRate - 1 both values land on one byte, and xor merges them into 0x9F.
    xor_bytes(state_, kRate - 1, &last, 1);
    keccak_f1600(state_);
    position_ = 0;
    squeezing_ = true;
}

template <std::size_t RateBytes>
void Shake<RateBytes>::squeeze(std::uint8_t* out, std::size_t size) noexcept {
    finalize();
    while (size > 0) {
        // The next block is computed only when more output is wanted, so ending exactly on a block
        // boundary costs no extra permutation.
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
    // Whole blocks can start only right after finalize() or after a fully used block; a squeeze
    // that stopped inside a block aborts here.
    if (position_ != 0 && position_ != kRate) std::abort();
    for (std::size_t i = 0; i < blocks; ++i) {
        if (position_ == kRate) keccak_f1600(state_);
        copy_bytes(state_, 0, out + i * kRate, kRate);
        // Marks the block as used, so the next squeeze of either form permutes first.
        position_ = kRate;
    }
}

template <std::size_t RateBytes>
void Shake<RateBytes>::reset() noexcept {
    // The wiped state is also the all-zero state a new sponge starts from.
    base::secure_wipe(state_.data(), sizeof state_);
    position_ = 0;
    squeezing_ = false;
}

// The member templates are defined in this source file, so other files can link only against the
// rates instantiated here.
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
