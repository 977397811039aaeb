#pragma once
// Keccak-f[1600] and the SHAKE128 / SHAKE256 extendable-output functions (FIPS 202), with
// incremental absorbing and incremental squeezing: input may arrive in pieces of any size, and
// output may be drawn in pieces of any size, each continuing the same stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace drelm::core::algo::keccak {

// The 25 lanes of the Keccak state, lane (x, y) at index x + 5y.
using State = std::array<std::uint64_t, 25>;

// The Keccak-f[1600] permutation: 24 rounds of theta, rho, pi, chi and iota.
void keccak_f1600(State& state) noexcept;

// A SHAKE sponge of `RateBytes` bytes of rate. Absorb any number of times, then squeeze any
// number of times; the first squeeze pads the input. The state is wiped when the object goes,
// since it may hold secret input. Absorbing after squeezing has begun is a programming error
// and aborts (reset() starts a new computation).
template <std::size_t RateBytes>
class Shake {
public:
    static constexpr std::size_t kRate = RateBytes;

    Shake() noexcept = default;
    ~Shake();
    Shake(const Shake&) = default;  // a fork of the stream, e.g. to share an absorbed prefix
    Shake& operator=(const Shake&) = default;

    void absorb(const std::uint8_t* data, std::size_t size) noexcept;
    void absorb(base::ByteView data) noexcept { absorb(data.data(), data.size()); }
    // Pads the input and turns to squeezing. Called by the first squeeze when not called before.
    void finalize() noexcept;
    void squeeze(std::uint8_t* out, std::size_t size) noexcept;
    void squeeze(std::span<std::uint8_t> out) noexcept { squeeze(out.data(), out.size()); }
    // Squeezes `blocks` whole blocks of kRate bytes. Only at a block boundary: right after
    // finalize() or after earlier whole-block squeezes (checked; aborts otherwise).
    void squeeze_blocks(std::uint8_t* out, std::size_t blocks) noexcept;
    // Back to the empty input; wipes the state.
    void reset() noexcept;

private:
    State state_{};
    std::size_t position_ = 0;  // bytes of the current block absorbed or squeezed
    bool squeezing_ = false;
};

extern template class Shake<168>;
extern template class Shake<136>;

using Shake128 = Shake<168>;
using Shake256 = Shake<136>;

// Whether the AVX2 code paths (here and in ML-DSA) run: the processor has AVX2 and the
// environment variable DRELM_NO_AVX2 is not "1". The variable lets the tests run the portable
// code on any machine; it is read once.
bool use_avx2() noexcept;

// Four Keccak states side by side: lane i of state j at lanes[i][j].
struct StateX4 {
    alignas(32) std::uint64_t lanes[25][4];
};

// Keccak-f[1600] on four states at once: AVX2 where the processor has it, else one by one.
void keccak_f1600_x4(StateX4& states) noexcept;

// Four SHAKE computations over inputs of one common length, run side by side (the samplers of
// ML-DSA draw four polynomials at a time this way). The whole input is absorbed in one call,
// then output is squeezed in whole blocks. Absorbing twice, or squeezing before absorbing, is a
// programming error and aborts. The states are wiped when the object goes.
template <std::size_t RateBytes>
class ShakeX4 {
public:
    static constexpr std::size_t kRate = RateBytes;

    ShakeX4() noexcept = default;
    ~ShakeX4();
    ShakeX4(const ShakeX4&) = delete;
    ShakeX4& operator=(const ShakeX4&) = delete;

    // Absorbs `size` bytes from each of the four inputs and pads them.
    void absorb_all(const std::array<const std::uint8_t*, 4>& inputs, std::size_t size) noexcept;
    // Squeezes `blocks` blocks of kRate bytes into each of the four outputs.
    void squeeze_blocks(const std::array<std::uint8_t*, 4>& outputs, std::size_t blocks) noexcept;

private:
    StateX4 states_{};
    bool absorbed_ = false;
    bool block_ready_ = false;  // the last permutation's output has not been squeezed yet
};

extern template class ShakeX4<168>;
extern template class ShakeX4<136>;

using Shake128X4 = ShakeX4<168>;
using Shake256X4 = ShakeX4<136>;

// One-shot helpers: `out.size()` bytes of output of the whole input.
void shake128(base::ByteView input, std::span<std::uint8_t> out) noexcept;
void shake256(base::ByteView input, std::span<std::uint8_t> out) noexcept;
base::Bytes shake128(base::ByteView input, std::size_t size);
base::Bytes shake256(base::ByteView input, std::size_t size);

}  // namespace drelm::core::algo::keccak
