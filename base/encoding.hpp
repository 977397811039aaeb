#pragma once
// Text encodings of byte strings: hexadecimal, Base64 (standard alphabet, padded) and Base64url
// (URL-safe alphabet, unpadded). Encoders cannot fail; decoders are strict by default and report
// the first fault with its byte offset in the input, so a caller can name it in its own error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace drelm::base {

enum class EncodingErrorKind : std::uint8_t {
    InvalidCharacter,  // a byte outside the alphabet (white space too, unless allowed)
    InvalidLength,     // the input ends in the middle of a group; `offset` is the input length
    InvalidPadding,    // "=" missing, misplaced, surplus, or present where none is allowed
    NonCanonical,      // the spare low bits of the last character are not zero
};

struct EncodingError {
    EncodingErrorKind kind;
    std::size_t offset;     // index into the input text of the fault
    std::uint8_t byte = 0;  // the offending input byte, where there is one
    std::string detail;     // e.g. "invalid Base64 character at offset 12"

    // "Decoding error: " followed by the detail.
    std::string to_string() const;
};

template <typename T>
using EncodingResult = Result<T, EncodingError>;

// Lower-case hexadecimal, two digits a byte, no separators.
std::string hex_encode(ByteView bytes);
// Accepts upper- and lower-case digits; an odd number of digits is an InvalidLength error.
EncodingResult<Bytes> hex_decode(std::string_view text);

// How a Base64 decoder treats what is not part of the encoding.
struct Base64DecodeOptions {
    // Skip carriage returns, line feeds and blanks (the body of a PEM block). Off: they are
    // invalid characters like any other.
    bool ignore_line_breaks = false;
    // Refuse an encoding whose last character carries bits that no byte uses. There is exactly
    // one canonical text for every byte string; accepting others lets two texts name one value.
    bool require_canonical = true;
};

// RFC 4648 section 4, with "=" padding to a multiple of four characters.
std::string base64_encode(ByteView bytes);
// RFC 4648 section 5, without padding.
std::string base64url_encode(ByteView bytes);

// Standard alphabet; the final group must be completed with exactly the "=" it needs.
EncodingResult<Bytes> base64_decode(std::string_view text, Base64DecodeOptions options = {});
// URL-safe alphabet without padding: any "=" is an InvalidPadding error, and a length that leaves
// one character over is an InvalidLength error.
EncodingResult<Bytes> base64url_decode(std::string_view text, Base64DecodeOptions options = {});

}  // namespace drelm::base
