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
        default: return true;
    }
}

}  // namespace

std::size_t first_outside_charset(Tag string_tag, base::ByteView bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!in_charset(string_tag.number, bytes[i])) return i;
    return no_fault;
}

std::size_t first_invalid_utf8(base::ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t b = bytes[i];
        std::size_t n;
        char32_t cp;
        char32_t min;
        if (b < 0x80) { ++i; continue; }
        if ((b & 0xE0) == 0xC0) { n = 1; cp = b & 0x1F; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { n = 2; cp = b & 0x0F; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { n = 3; cp = b & 0x07; min = 0x10000; }
        else return i;
        if (i + n >= bytes.size()) return i;  // truncated sequence
        for (std::size_t k = 1; k <= n; ++k) {
            std::uint8_t c = bytes[i + k];
            if ((c & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += n + 1;
    }
    return no_fault;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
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

}  // namespace drelm::core::der
