/*
 * Turns byte strings into integers and digits, without checking input lengths.
 */
#include "core/algo/slhdsa/encoding.hpp"

namespace drelm::core::algo::slhdsa {

// FIPS 205, Algorithm 2 (toInt).
std::uint64_t toInt(const std::uint8_t* X, std::size_t size) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < size; ++i) total = total << 8 | X[i];
    return total;
}

// FIPS 205, Algorithm 4 (base_2b).
void base_2b(const std::uint8_t* X, unsigned b, std::size_t out_len, std::uint32_t* baseb) {
    // For b = 12, bytes AB CD EF give ABC and DEF. Bits shifted out of total belong to digits
    // already written, so b must stay at most 25.
    std::size_t in = 0;
    unsigned bits = 0;
    std::uint32_t total = 0;
    for (std::size_t out = 0; out < out_len; ++out) {
        while (bits < b) {
            total = total << 8 | X[in];
            ++in;
            bits += 8;
        }
        bits -= b;
        baseb[out] = (total >> bits) & ((1u << b) - 1);
    }
}

}  // namespace drelm::core::algo::slhdsa
