/*
 * Picks the tag and length of one element apart and refuses only input too short for a length
 * byte. A long form cut off by the end gives a partial header, which complete() reveals.
 */
#include "core/der/loose_header.hpp"

#include <limits>

namespace drelm::core::der {

std::optional<LooseHeader> read_loose_header(base::ByteView input, std::size_t at) {
    // The first test keeps the subtraction from wrapping when `at` lies past the end.
    if (at >= input.size() || input.size() - at < 2) return std::nullopt;
    LooseHeader h;
    h.tag = input[at];
    const std::uint8_t first = input[at + 1];
    h.contents_start = at + 2;
    if (first < 0x80) {
        h.length = first;
        return h;
    }
    h.length_octets = first & 0x7F;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (h.octets_present < h.length_octets && h.contents_start < input.size()) {
        const std::uint8_t octet = input[h.contents_start++];
        ++h.octets_present;
        // Saturate rather than wrap round to a small, plausible length.
        h.length = h.length > (kMax >> 8) ? kMax : (h.length << 8) | octet;
    }
    return h;
}

}  // namespace drelm::core::der
