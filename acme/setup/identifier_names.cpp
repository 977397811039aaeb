/*
 * Walks UTF-8 text one character at a time, either keeping only the characters allowed in a name
 * or mapping each to lower case. Both loops decode the front of the view, handle the code point
 * and then cut the decoded bytes off. They part ways on an ill-formed byte: the filter drops it,
 * while the lower-casing copies it through unchanged.
 */
#include "acme/setup/identifier_names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/utf8.hpp"

namespace drelm::acme::setup {
namespace {

bool ascii_identifier_char(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'-' ||
           c == U'_';
}

bool unicode_identifier_char(char32_t c) {
    const auto code_point = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(code_point);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

std::string sanitize_identifier(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto decoded = base::decode_utf8_char(text);
        if (!decoded) {
            text.remove_prefix(1);  // an ill-formed byte is no character of a name
            continue;
        }
        const char32_t c = decoded->code_point;
        // Code points below 0x80 take the narrow ASCII rule, so "a.b/c" becomes "abc". A kept
        // character is copied as its original bytes, not encoded again.
        if (c < 0x80 ? ascii_identifier_char(c) : unicode_identifier_char(c)) out += text.substr(0, decoded->length);
        text.remove_prefix(decoded->length);
    }
    return out;
}

std::string lowercase_unicode(std::string_view text) {
    std::string out;
    // Only a starting size: a mapping can change the byte count, as U+0130 (two bytes) becomes "i"
    // (one).
    out.reserve(text.size());
    while (!text.empty()) {
        const auto decoded = base::decode_utf8_char(text);
        if (!decoded) {
            out.push_back(text.front());
            text.remove_prefix(1);
            continue;
        }
        const UChar32 lower = u_tolower(static_cast<UChar32>(decoded->code_point));
        char buffer[U8_MAX_LENGTH];
        std::int32_t length = 0;
        [[maybe_unused]] UBool error = false;  // cannot happen: the buffer holds any character
        U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, U8_MAX_LENGTH, lower, error);
        out.append(buffer, static_cast<std::size_t>(length));
        text.remove_prefix(decoded->length);
    }
    return out;
}

}  // namespace drelm::acme::setup
