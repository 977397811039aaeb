/*
 * Decodes, checks, counts and encodes UTF-8 one code point at a time. The single-character decoder
 * holds all the validity rules; the scan for invalid bytes and the length count advance by the
 * length it returns, so they agree on what is well formed. The encoder picks the number of bytes
 * from the code point's size and expects a valid code point.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace drelm::base {

std::optional<Utf8Char> decode_utf8_char(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto lead = static_cast<std::uint8_t>(text[0]);
    if (lead < 0x80) return Utf8Char{lead, 1};
    std::size_t length;
    char32_t cp;
    char32_t smallest;
    // The lead byte's high bits give the length; smallest is the lowest code point that needs that
    // many bytes.
    if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1F; smallest = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; smallest = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; smallest = 0x10000; }
    else return std::nullopt;  // a continuation byte, or F8..FF
    if (text.size() < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<std::uint8_t>(text[k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates: C0 80 decodes to 0,
    // below 0x80, and ED A0 80 to 0xD800.
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Utf8Char{cp, length};
}

std::size_t first_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<std::uint8_t>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto c = decode_utf8_char(text.substr(i));
        if (!c) return i;
        i += c->length;
    }
    return std::string_view::npos;
}

std::optional<std::size_t> utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto c = decode_utf8_char(text.substr(i));
        if (!c) return std::nullopt;
        i += c->length;
    }
    return count;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // For example, 0x20AC becomes E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace drelm::base
