#pragma once
// Names taken from operator input that become parts of file names.

#include <string>
#include <string_view>

namespace drelm::acme::setup {

// Keeps ASCII letters, digits, "-" and "_", and outside ASCII every Alphabetic character and
// every number (Nd, Nl, No). Everything else (blanks, dots, slashes, other punctuation, symbols,
// controls, emoji and ill-formed bytes) is dropped.
std::string sanitize_identifier(std::string_view text);

// `text` (well-formed UTF-8) with the Unicode lower-case mapping of each character.
std::string lowercase_unicode(std::string_view text);

}  // namespace drelm::acme::setup
