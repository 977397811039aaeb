#pragma once
// Unicode rules on UTF-8 text that the identifier and contact checks share.

#include <string>
#include <string_view>

namespace drelm::acme::engine {

// The full Unicode lower-case mapping, independent of any language (so "İ" becomes "i̇" and a
// final "Σ" becomes "ς"). Text that is not valid UTF-8 has only its ASCII letters lowered.
std::string lower_case_unicode(std::string_view text);

// The text without the Unicode White_Space characters at its start and end. A byte that does not
// begin a valid UTF-8 character ends the trimming on that side.
std::string_view trim_unicode_white_space(std::string_view text);

// Only the ASCII capital letters lowered; every other byte kept.
std::string lower_case_ascii(std::string_view text);

}  // namespace drelm::acme::engine
