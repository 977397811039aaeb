/*
 * Finds the first byte that an ASN.1 string type does not permit, testing each byte against a rule
 * chosen by tag number alone, so callers must pass a universal string tag.
 */
#include "core/der/charset.hpp"

namespace drelm::core::der {

namespace {

bool printable(std::uint8_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case ' ': case '\'': case '(': case ')': case '+': case ',': case '-': case '.':
        case '/': case ':': case '=': case '?':
            return true;
        default:
            return false;
    }
}

bool in_charset(std::uint32_t number, std::uint8_t c) {
    switch (number) {
        case 18: return (c >= '0' && c <= '9') || c == ' ';  // NumericString
        case 19: return printable(c);                        // PrintableString
        case 22: return c < 0x80;                            // IA5String
        case 26: return c >= 0x20 && c <= 0x7E;              // VisibleString
        // Types without a rule, such as UTF8String, pass whole: for them no_fault means unchecked.
        default: return true;
    }
}

}  // namespace

std::size_t first_outside_charset(Tag string_tag, base::ByteView bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!in_charset(string_tag.number, bytes[i])) return i;
    // Also the answer for empty input.
    return no_fault;
}

}  // namespace drelm::core::der
