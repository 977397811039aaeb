#pragma once
// Readers of the composite signature and public-key encodings. They are lenient on purpose:
// tags inside an element are not examined and bytes after the parts are ignored, because keys
// and signatures already issued in this form must keep verifying. They are separate from the
// strict DER codec, which refuses all of that.

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/core_error.hpp"

namespace drelm::core::algo {

struct DerElementParts {
    base::ByteView contents;
    base::ByteView rest;  // the bytes after the element
};

// One element: the tag byte is skipped unexamined; the length is short form, or 0x80 | n
// followed by n big-endian length bytes. Errors (Decoding): "DER element too short" (fewer than
// 2 bytes), "Truncated length" (length bytes beyond the input), "DER element truncated"
// (contents beyond the input, however large the declared length).
base::Result<DerElementParts, CoreError> read_der_element(base::ByteView input);

// The same, but for the element inside a composite public key: at most 4 length bytes, all
// inside the input, else "Invalid DER length encoding"; contents beyond the input give
// "DER element truncated".
base::Result<DerElementParts, CoreError> read_der_element_short_length(base::ByteView input);

struct BitStringParts {
    base::Bytes contents;  // without the unused-bits byte (which is not examined)
    base::ByteView rest;
};

// A BIT STRING (tag 0x03, else "Expected BIT STRING"; empty contents give "Empty BIT STRING").
base::Result<BitStringParts, CoreError> parse_der_bit_string(base::ByteView input);

struct CompositeSignatureParts {
    base::Bytes ml_dsa;
    base::Bytes ecdsa;
};

// A composite signature: SEQUENCE (0x30, else "Invalid composite signature: not a SEQUENCE")
// of two BIT STRINGs, the ML-DSA signature first. Bytes after the second BIT STRING or after
// the SEQUENCE are ignored; the helpers' errors pass through.
base::Result<CompositeSignatureParts, CoreError> parse_der_sequence(base::ByteView signature);

}  // namespace drelm::core::algo
