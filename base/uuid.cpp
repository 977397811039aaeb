/*
 * Makes random UUIDs and converts them to and from text. Parsing strips an optional wrapper, picks
 * the form by the length of what is left and packs two hex digits into each byte. Bad text comes
 * back as an error message. Both ways of making an id set the fixed bits in the same function.
 */
#include "base/uuid.hpp"

#include <algorithm>
#include <array>

#include "base/random.hpp"

namespace drelm::base {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only `text` is folded to lower case, so `prefix` must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

Uuid Uuid::new_v4() {
    std::array<std::uint8_t, 16> random{};
    fill_random_or_exit(random);
    return v4_from_random(random);
}

Uuid Uuid::v4_from_random(std::span<const std::uint8_t, 16> random) {
    Uuid out;
    std::copy(random.begin(), random.end(), out.bytes.begin());
    // The low four bits stay random: FF becomes 4F and 00 becomes 40.
    out.bytes[6] = static_cast<std::uint8_t>((out.bytes[6] & 0x0F) | 0x40);  // version 4
    // The low six bits stay random: FF becomes BF and 00 becomes 80, so this byte's first digit is
    // 8, 9, a or b.
    out.bytes[8] = static_cast<std::uint8_t>((out.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return out;
}

// Version and variant are not checked. Positions in the messages count from 0 after the removed
// prefix or brace.
Result<Uuid, std::string> Uuid::parse(std::string_view text) {
    std::string_view body = text;
    if (starts_with_ignoring_case(body, "urn:uuid:")) {
        body.remove_prefix(9);
    } else if (!body.empty() && body.front() == '{') {
        if (body.size() < 2 || body.back() != '}') return Err(std::string("invalid UUID: unbalanced braces"));
        body = body.substr(1, body.size() - 2);
    }
    const bool hyphenated = body.size() == 36;
    if (!hyphenated && body.size() != 32) {
        return Err("invalid UUID length: expected 32 hexadecimal digits or the 36-character hyphenated form, found " +
                   std::to_string(body.size()) + " characters");
    }
    // The body has 32 characters here, so a longer text means a wrapper was removed: 34 characters
    // for braces, 41 for the urn form.
    if (!hyphenated && body.size() == 32 && text.size() != 32)
        return Err(std::string("invalid UUID: the braced and urn:uuid: forms must be hyphenated"));
    Uuid out;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // These four places take only a hyphen, and a hyphen elsewhere fails as a digit. That
        // leaves exactly 32 digits, so digit / 2 stays within the 16 bytes.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return Err("invalid UUID: expected '-' at position " + std::to_string(i));
            continue;
        }
        const int v = hex_value(c);
        if (v < 0) return Err("invalid UUID character at position " + std::to_string(i));
        // The first digit of a pair fills the high half of a byte that starts at zero: "67" gives
        // 0x60, then 0x67.
        out.bytes[digit / 2] = static_cast<std::uint8_t>(out.bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
        ++digit;
    }
    return out;
}

std::string Uuid::to_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return out;
}

}  // namespace drelm::base
