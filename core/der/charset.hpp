#pragma once
// Character sets of the ASN.1 string types, which the reader and the writer share.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/utf8.hpp"
#include "core/der/tag.hpp"

namespace drelm::core::der {

inline constexpr std::size_t no_fault = static_cast<std::size_t>(-1);

// Index of the first byte that does not belong to the character set of a single-byte string
// type (PrintableString, IA5String, VisibleString, NumericString), or no_fault.
std::size_t first_outside_charset(Tag string_tag, base::ByteView bytes);

// UTF-8 follows base's one rule: `first_invalid_utf8` gives the index of the first byte that starts
// an ill-formed sequence, or no_fault.
using base::append_utf8;
using base::first_invalid_utf8;
static_assert(no_fault == std::string_view::npos);

}  // namespace drelm::core::der
