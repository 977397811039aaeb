// Four Keccak states side by side, and the four-way SHAKE built on them.

#include <immintrin.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/secret.hpp"
#include "core/algo/keccak/keccak.hpp"
#include "core/algo/keccak/permutation.hpp"

namespace drelm::core::algo::keccak {
namespace {

// Four 64-bit lanes in one 256-bit vector; with the avx2 target the bitwise operators of the
// shared round code become single AVX2 instructions.
typedef std::uint64_t LaneX4 __attribute__((vector_size(32)));

__attribute__((target("avx2"), noinline)) void permute_x4_avx2(StateX4& states) {
    LaneX4 lanes[25];
    std::memcpy(lanes, states.lanes, sizeof lanes);
    permute(lanes);
    std::memcpy(states.lanes, lanes, sizeof lanes);
}

void permute_x4_one_by_one(StateX4& states) {
    for (int j = 0; j < 4; ++j) {
        State state;
        for (int i = 0; i < 25; ++i) state[i] = states.lanes[i][j];
        keccak_f1600(state);
        for (int i = 0; i < 25; ++i) states.lanes[i][j] = state[i];
        base::secure_wipe(state.data(), sizeof state);
    }
}

std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// XORs `size` bytes (at most one block) into state j from byte 0 of the block.
void xor_block(StateX4& states, int j, const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) states.lanes[i / 8][j] ^= load_le64(data + i);
    for (; i < size; ++i) states.lanes[i / 8][j] ^= std::uint64_t{data[i]} << (8 * (i % 8));
}

// The first `lanes` lanes of each state to outputs[j] + offset: four lanes of the four states at
// a time, turned from lane-major to state-major by a 4x4 transpose, instead of 64-bit values one
// by one.
__attribute__((target("avx2"))) void extract_lanes_avx2(const StateX4& states,
                                                      const std::array<std::uint8_t*, 4>& outputs,
                                                      std::size_t offset, std::size_t lanes) {
    std::size_t i = 0;
    for (; i + 4 <= lanes; i += 4) {
        const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(states.lanes[i]));
        const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(states.lanes[i + 1]));
        const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(states.lanes[i + 2]));
        const __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(states.lanes[i + 3]));
        const __m256i ab_even = _mm256_unpacklo_epi64(a, b), ab_odd = _mm256_unpackhi_epi64(a, b);
        const __m256i cd_even = _mm256_unpacklo_epi64(c, d), cd_odd = _mm256_unpackhi_epi64(c, d);
        const __m256i rows[4] = {_mm256_permute2x128_si256(ab_even, cd_even, 0x20),
                                 _mm256_permute2x128_si256(ab_odd, cd_odd, 0x20),
                                 _mm256_permute2x128_si256(ab_even, cd_even, 0x31),
                                 _mm256_permute2x128_si256(ab_odd, cd_odd, 0x31)};
        for (int j = 0; j < 4; ++j)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(outputs[j] + offset + 8 * i), rows[j]);
    }
    for (; i < lanes; ++i)
        for (int j = 0; j < 4; ++j) store_le64(outputs[j] + offset + 8 * i, states.lanes[i][j]);
}

}  // namespace

bool use_avx2() noexcept {
    static const bool chosen = [] {
        const char* disabled = std::getenv("DRELM_NO_AVX2");
        return __builtin_cpu_supports("avx2") && !(disabled != nullptr && std::strcmp(disabled, "1") == 0);
    }();
    return chosen;
}

void keccak_f1600_x4(StateX4& states) noexcept {
    if (use_avx2()) permute_x4_avx2(states);
    else permute_x4_one_by_one(states);
}

template <std::size_t RateBytes>
ShakeX4<RateBytes>::~ShakeX4() {
    base::secure_wipe(&states_, sizeof states_);
}

template <std::size_t RateBytes>
void ShakeX4<RateBytes>::absorb_all(const std::array<const std::uint8_t*, 4>& inputs,
                                    std::size_t size) noexcept {
    if (absorbed_) std::abort();
    std::size_t at = 0;
    for (; size - at >= kRate; at += kRate) {
        for (int j = 0; j < 4; ++j) xor_block(states_, j, inputs[j] + at, kRate);
        keccak_f1600_x4(states_);
    }
    // The final partial block, then the SHAKE padding as in the single sponge.
    const std::size_t rest = size - at;
    for (int j = 0; j < 4; ++j) {
        xor_block(states_, j, inputs[j] + at, rest);
        states_.lanes[rest / 8][j] ^= std::uint64_t{0x1F} << (8 * (rest % 8));
        states_.lanes[(kRate - 1) / 8][j] ^= std::uint64_t{0x80} << (8 * ((kRate - 1) % 8));
    }
    keccak_f1600_x4(states_);
    absorbed_ = true;
    block_ready_ = true;
}

template <std::size_t RateBytes>
void ShakeX4<RateBytes>::squeeze_blocks(const std::array<std::uint8_t*, 4>& outputs,
                                        std::size_t blocks) noexcept {
    if (!absorbed_) std::abort();
    static_assert(RateBytes % 8 == 0);
    for (std::size_t b = 0; b < blocks; ++b) {
        if (!block_ready_) keccak_f1600_x4(states_);
        if (use_avx2()) {
            extract_lanes_avx2(states_, outputs, b * kRate, kRate / 8);
        } else {
            for (int j = 0; j < 4; ++j)
                for (std::size_t i = 0; i < kRate / 8; ++i)
                    store_le64(outputs[j] + b * kRate + 8 * i, states_.lanes[i][j]);
        }
        block_ready_ = false;
    }
}

template class ShakeX4<168>;
template class ShakeX4<136>;

}  // namespace drelm::core::algo::keccak
