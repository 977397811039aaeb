/*
 * Filters and trims header values. A single byte outside the accepted set discards the whole
 * value, while an empty value passes.
 */
#include "acme/http/header_text.hpp"

#include <algorithm>

namespace drelm::acme::http {

bool is_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, 0xC3 would compare as -61; the cast makes it 195, above 0x7e.
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
    });
}

std::optional<std::string_view> visible_header(const Headers& headers, std::string_view name) {
    const auto value = headers.get(name);
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    return value;
}

std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace drelm::acme::http
