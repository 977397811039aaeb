#pragma once
// Element headers read without DER's rules, for the few readers that must take encodings as they
// stand: already-issued composite keys and signatures, and the subjectAltName of a stored
// certificate's summary. The tag byte is not examined; the length is the short form, or 0x80 | k
// followed by k big-endian octets (k = 0, the indefinite form, reads as length 0). Everything
// else uses the strict Reader.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace drelm::core::der {

struct LooseHeader {
    std::uint8_t tag = 0;
    std::size_t length_octets = 0;   // k of the long form; 0 for the short form
    std::size_t octets_present = 0;  // how many of those k octets lie inside the input
    std::uint64_t length = 0;        // the value of the octets present, saturated at UINT64_MAX
    std::size_t contents_start = 0;  // the offset after the last length octet present

    // True when every length octet lies inside the input.
    bool complete() const { return octets_present == length_octets; }
    // True when the contents, as long as `length` says, end inside the input.
    bool fits(base::ByteView input) const { return length <= input.size() - contents_start; }
};

// The header of the element that starts at `at`; nothing when fewer than two bytes are left
// there (no length byte).
std::optional<LooseHeader> read_loose_header(base::ByteView input, std::size_t at = 0);

}  // namespace drelm::core::der
