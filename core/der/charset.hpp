#pragma once
// Character sets of the ASN.1 string types and the UTF-8 / UTF-16 conversions the reader and
// the writer share.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "core/der/tag.hpp"

namespace drelm::core::der {

inline constexpr std::size_t no_fault = static_cast<std::size_t>(-1);

// Index of the first byte that does not belong to the character set of a single-byte string
// type (PrintableString, IA5String, VisibleString, NumericString), or no_fault.
std::size_t first_outside_charset(Tag string_tag, base::ByteView bytes);

// Index of the first byte that starts an ill-formed UTF-8 sequence (overlong forms, surrogates,
// values above U+10FFFF and truncated sequences included), or no_fault.
std::size_t first_invalid_utf8(base::ByteView bytes);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace drelm::core::der
