#pragma once
// UTF-8 checks for request bytes: where the first ill-formed sequence starts and how long it is,
// and the lossy reading that replaces each ill-formed sequence with U+FFFD.
//
// An ill-formed sequence is the longest start of a well-formed one that the bytes contain
// (Unicode's "maximal subpart"): "\xE2\x82" followed by "A" is one fault of two bytes, "\xC0"
// a fault of one byte, and a well-formed start cut off by the end of the input is incomplete.

#include <cstddef>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace drelm::base {

struct Utf8Fault {
    std::size_t valid_up_to = 0;  // bytes before the fault, all well formed
    std::size_t length = 0;       // bytes of the ill-formed sequence; 0 when the input ends inside one

    // "invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from
    // index 3".
    std::string to_string() const;
};

// The first fault at or after `from`, or nothing when the rest is well formed.
std::optional<Utf8Fault> find_utf8_fault(base::ByteView bytes, std::size_t from = 0);

// The bytes as text, each ill-formed sequence (and an incomplete one at the end) replaced by
// U+FFFD; well-formed input comes back unchanged.
std::string utf8_lossy(base::ByteView bytes);

}  // namespace drelm::base
