#pragma once
// The SHA-256 and SHA-512 compression functions on chaining values held as words, for the
// tweakable hashes: every F, H and PRF input fits one block after the PK.seed block, so a hash
// is one compression of a block built in place from the precomputed PK.seed state, with no
// context to copy. SHA-256 runs on the processor's SHA extensions where it has them, several
// independent blocks interleaved; without them, eight blocks at once in AVX2 vectors; and on
// OpenSSL's block function where neither is there. Internal to the SLH-DSA module.

#include <cstddef>
#include <cstdint>

namespace drelm::core::algo::slhdsa::sha2 {

struct State256 {
    std::uint32_t h[8];
};
struct State512 {
    std::uint64_t h[8];
};

// Whether SHA-256 runs on the SHA extensions: the processor has them (with SSE4.1) and neither
// DRELM_NO_SHA_NI nor DRELM_NO_AVX2 is "1" in the environment (read once; the second forces
// every vector path off at once, as for the other modules).
[[nodiscard]] bool sha_extensions_used() noexcept;

// The chaining values after one block of PK.seed || toByte(0, 64 - n), or 128 - n for SHA-512.
[[nodiscard]] State256 seeded256(const std::uint8_t* pk_seed, std::size_t n) noexcept;
[[nodiscard]] State512 seeded512(const std::uint8_t* pk_seed, std::size_t n) noexcept;

// The blocks a caller should hand compress256_many at once: the AVX2 path's eight lanes (the
// SHA extensions take them four at a time).
inline constexpr std::size_t kMaxWays = 8;

// out[i] = the first `n` digest bytes of compressing blocks[i] (64 bytes, padding included) from
// `from`, for any count of independent blocks.
void compress256_many(const State256& from, const std::uint8_t* const* blocks, std::size_t count,
                      std::uint8_t* const* out, std::size_t n) noexcept;

// The same for one 128-byte SHA-512 block.
void compress512(const State512& from, const std::uint8_t* block, std::uint8_t* out, std::size_t n) noexcept;

// The padding of a message of `total` bytes whose last block holds `used` bytes: 0x80, zeros and
// the bit length, big-endian, in the last 8 bytes (SHA-256) or 16 (SHA-512).
void pad256(std::uint8_t* block, std::size_t used, std::uint64_t total) noexcept;
void pad512(std::uint8_t* block, std::size_t used, std::uint64_t total) noexcept;

}  // namespace drelm::core::algo::slhdsa::sha2
