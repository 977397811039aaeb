#include "acme/cli/naming_helpers.hpp"

#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace drelm::acme::cli {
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

bool is_all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string sanitize_identifier(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto decoded = base::decode_utf8_char(text);
        if (!decoded) {
            text.remove_prefix(1);  // an ill-formed byte is no character of a name
            continue;
        }
        const char32_t c = decoded->code_point;
        if (c < 0x80 ? ascii_identifier_char(c) : unicode_identifier_char(c)) out += text.substr(0, decoded->length);
        text.remove_prefix(decoded->length);
    }
    return out;
}

std::vector<base::Bytes> collect_chain_der(std::span<const core::cert::Certificate> certificates) {
    std::vector<base::Bytes> chain;
    chain.reserve(certificates.size());
    for (const core::cert::Certificate& certificate : certificates) chain.push_back(certificate.der);
    return chain;
}

}  // namespace drelm::acme::cli
