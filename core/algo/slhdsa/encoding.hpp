#pragma once
// Byte strings read as numbers: as one big-endian integer (toInt) and as a sequence of base-2^b
// digits (base_2b). Internal to the SLH-DSA module.

#include <cstddef>
#include <cstdint>

namespace drelm::core::algo::slhdsa {

// FIPS 205, Algorithm 2 (toInt): the big-endian integer of the first `size` bytes of X (at most 8).
[[nodiscard]] std::uint64_t toInt(const std::uint8_t* X, std::size_t size);

// FIPS 205, Algorithm 4 (base_2b): the first out_len digits of base 2^b of the byte string X,
// most significant first.
void base_2b(const std::uint8_t* X, unsigned b, std::size_t out_len, std::uint32_t* baseb);

}  // namespace drelm::core::algo::slhdsa
