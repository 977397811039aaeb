/*
 * Splits DER elements into contents and following bytes, and builds the BIT STRING and composite
 * signature readers on that split. Input goes from the sequence reader to the BIT STRING reader to
 * the bounded element reader, and what one part leaves over is the input of the next. Element
 * contents and rests are views into the caller's buffer, which must outlive them; BIT STRING
 * contents are copies.
 */
#include "core/algo/composite_der.hpp"

#include "core/der/loose_header.hpp"

namespace drelm::core::algo {

namespace {

// `max_length_bytes` bounds the long form; beyond it, or beyond the input, `length_error`.
base::Result<DerElementParts, CoreError> read_element(base::ByteView input, std::size_t max_length_bytes,
                                                      const char* length_error) {
    const auto header = der::read_loose_header(input);
    if (!header) return base::Err(CoreError::decoding("DER element too short"));
    if (header->length_octets > max_length_bytes || !header->complete())
        return base::Err(CoreError::decoding(length_error));
    // A declared length beyond the input is truncated whatever its size.
    if (!header->fits(input)) return base::Err(CoreError::decoding("DER element truncated"));
    // The cast loses nothing, because fits() has already held the length to the input's size.
    const auto length = static_cast<std::size_t>(header->length);
    return DerElementParts{input.subspan(header->contents_start, length),
                           input.subspan(header->contents_start + length)};
}

}  // namespace

base::Result<DerElementParts, CoreError> read_der_element(base::ByteView input) {
    // A length byte has seven bits for the count, so 0x7F never refuses a count; only missing
    // length bytes give this error.
    return read_element(input, 0x7F, "Truncated length");
}

base::Result<DerElementParts, CoreError> read_der_element_short_length(base::ByteView input) {
    return read_element(input, 4, "Invalid DER length encoding");
}

base::Result<BitStringParts, CoreError> parse_der_bit_string(base::ByteView input) {
    if (input.empty() || input[0] != 0x03) return base::Err(CoreError::decoding("Expected BIT STRING"));
    auto element = DRELM_TRY(read_der_element(input));
    if (element.contents.empty()) return base::Err(CoreError::decoding("Empty BIT STRING"));
    // Skipping one byte relies on the empty check above. 03 02 00 ab yields ab.
    return BitStringParts{base::Bytes(element.contents.begin() + 1, element.contents.end()), element.rest};
}

base::Result<CompositeSignatureParts, CoreError> parse_der_sequence(base::ByteView signature) {
    if (signature.empty() || signature[0] != 0x30)
        return base::Err(CoreError::decoding("Invalid composite signature: not a SEQUENCE"));
    auto outer = DRELM_TRY(read_der_element(signature));
    auto first = DRELM_TRY(parse_der_bit_string(outer.contents));
    // Reads only what the first part left inside the SEQUENCE; outer.rest is never looked at.
    auto second = DRELM_TRY(parse_der_bit_string(first.rest));
    return CompositeSignatureParts{std::move(first.contents), std::move(second.contents)};
}

}  // namespace drelm::core::algo
