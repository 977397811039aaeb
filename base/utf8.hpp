#pragma once
// Well-formed UTF-8, the one rule for every text the system checks: a sequence is the shortest
// encoding of a code point up to U+10FFFF that is not a surrogate (U+D800..U+DFFF). Overlong
// forms, surrogates, values past U+10FFFF, stray continuation bytes, the lead bytes C0, C1 and
// F5..FF and sequences cut short are all ill-formed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace drelm::base {

struct Utf8Char {
    char32_t code_point;
    std::size_t length;  // 1 to 4 bytes
};

// The character whose well-formed sequence starts `text`; none for an empty text or one that
// starts with an ill-formed sequence.
std::optional<Utf8Char> decode_utf8_char(std::string_view text);

// Index of the first byte that starts an ill-formed sequence, or std::string_view::npos.
std::size_t first_invalid_utf8(std::string_view text);
inline std::size_t first_invalid_utf8(ByteView bytes) { return first_invalid_utf8(as_text(bytes)); }

inline bool is_valid_utf8(std::string_view text) { return first_invalid_utf8(text) == std::string_view::npos; }
inline bool is_valid_utf8(ByteView bytes) { return is_valid_utf8(as_text(bytes)); }

// Number of code points of well-formed UTF-8 text; none when the text is not well-formed.
std::optional<std::size_t> utf8_length(std::string_view text);

// Appends the UTF-8 sequence of a code point up to U+10FFFF that is not a surrogate.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace drelm::base
