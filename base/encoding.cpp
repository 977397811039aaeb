#include "base/encoding.hpp"

#include <array>

#include <fmt/format.h>

namespace drelm::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64urlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> reverse_table(const char* alphabet) {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}
constexpr auto kBase64Values = reverse_table(kBase64Alphabet);
constexpr auto kBase64urlValues = reverse_table(kBase64urlAlphabet);

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Err<EncodingError> fault(EncodingErrorKind kind, std::size_t offset, std::uint8_t byte,
                         std::string detail) {
    return Err(EncodingError{kind, offset, byte, std::move(detail)});
}

std::string encode_base64(ByteView bytes, const char* alphabet, bool pad) {
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
    char* o = out.data();
    const std::uint8_t* in = bytes.data();
    for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
        const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        o[0] = alphabet[(group >> 18) & 63];
        o[1] = alphabet[(group >> 12) & 63];
        o[2] = alphabet[(group >> 6) & 63];
        o[3] = alphabet[group & 63];
    }
    if (rest == 0) return out;
    std::uint32_t group = std::uint32_t{in[0]} << 16;
    if (rest == 2) group |= std::uint32_t{in[1]} << 8;
    o[0] = alphabet[(group >> 18) & 63];
    o[1] = alphabet[(group >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(group >> 6) & 63];
    if (pad) {
        if (rest == 1) o[2] = '=';
        o[3] = '=';
    }
    return out;
}

bool is_line_break_or_blank(char c) { return c == '\r' || c == '\n' || c == ' '; }

// One decoder for both alphabets. `padded` selects the standard form (the final group completed
// with "=") or the unpadded URL-safe form (no "=" at all).
EncodingResult<Bytes> decode_base64(std::string_view text, const std::array<std::uint8_t, 256>& values,
                                    bool padded, Base64DecodeOptions options, const char* name) {
    // Sized for the most the text can hold, written by index, cut to length at the end.
    Bytes out(text.size() / 4 * 3 + 2);
    std::size_t length = 0;
    std::uint32_t group = 0;
    std::size_t symbols = 0;       // alphabet characters seen
    std::size_t pads = 0;          // "=" seen
    std::size_t first_pad = 0;     // offset of the first "="
    std::size_t last_offset = 0;   // offset of the last alphabet character
    std::uint8_t last_value = 0;

    // Whole groups of four alphabet characters, the bulk of any input, take a short road; the
    // first group holding anything else (padding, a line break, a fault) goes the long one.
    std::size_t i = 0;
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    for (; i + 4 <= text.size(); i += 4) {
        const std::uint8_t a = values[in[i]], b = values[in[i + 1]], c = values[in[i + 2]], d = values[in[i + 3]];
        if (((a | b | c | d) & 0xc0) != 0) break;  // kInvalid has the top bits set, symbols never
        const std::uint32_t whole = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        out[length] = static_cast<std::uint8_t>(whole >> 16);
        out[length + 1] = static_cast<std::uint8_t>(whole >> 8);
        out[length + 2] = static_cast<std::uint8_t>(whole);
        length += 3;
    }
    symbols = i;

    for (; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<std::uint8_t>(c);
        if (options.ignore_line_breaks && is_line_break_or_blank(c)) continue;
        if (c == '=') {
            // A group of two symbols takes two "=", of three one, a complete group none; a group
            // of one symbol is a length fault, reported once the input has ended.
            const std::size_t rest = symbols % 4;
            if (!padded || rest == 0 || (rest != 1 && pads >= 4 - rest))
                return fault(EncodingErrorKind::InvalidPadding, i, byte,
                             fmt::format("invalid {} padding at offset {}", name, i));
            if (pads++ == 0) first_pad = i;
            continue;
        }
        const std::uint8_t value = values[byte];
        if (value == kInvalid)
            return fault(EncodingErrorKind::InvalidCharacter, i, byte,
                         fmt::format("invalid {} character at offset {}", name, i));
        if (pads != 0)
            return fault(EncodingErrorKind::InvalidPadding, first_pad, '=',
                         fmt::format("invalid {} padding at offset {}", name, first_pad));
        group = (group << 6) | value;
        last_offset = i;
        last_value = value;
        if (++symbols % 4 == 0) {
            out[length] = static_cast<std::uint8_t>(group >> 16);
            out[length + 1] = static_cast<std::uint8_t>(group >> 8);
            out[length + 2] = static_cast<std::uint8_t>(group);
            length += 3;
            group = 0;
        }
    }

    const std::size_t rest = symbols % 4;
    if (rest == 1)
        return fault(EncodingErrorKind::InvalidLength, text.size(), 0,
                     fmt::format("invalid {} input length {}", name, text.size()));
    if (padded) {
        // Surplus "=" were refused as they came; what is left is padding that stops short.
        if (rest != 0 && rest + pads != 4)
            return fault(EncodingErrorKind::InvalidPadding, text.size(), 0,
                         fmt::format("invalid {} padding at offset {}", name, text.size()));
    }
    // The last character of a short group carries 4 (two symbols) or 2 (three symbols) bits that
    // belong to no byte.
    const std::uint8_t spare_mask = rest == 2 ? 0x0f : rest == 3 ? 0x03 : 0;
    if (options.require_canonical && (last_value & spare_mask) != 0)
        return fault(EncodingErrorKind::NonCanonical, last_offset,
                     static_cast<std::uint8_t>(text[last_offset]),
                     fmt::format("non-canonical {} ending at offset {}", name, last_offset));
    if (rest == 2) {
        out[length++] = static_cast<std::uint8_t>(group >> 4);
    } else if (rest == 3) {
        out[length++] = static_cast<std::uint8_t>(group >> 10);
        out[length++] = static_cast<std::uint8_t>(group >> 2);
    }
    out.resize(length);
    return out;
}

}  // namespace

std::string EncodingError::to_string() const { return "Decoding error: " + detail; }

std::string hex_encode(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0f]);
    }
    return out;
}

EncodingResult<Bytes> hex_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_value(text[i]) < 0)
            return fault(EncodingErrorKind::InvalidCharacter, i, static_cast<std::uint8_t>(text[i]),
                         fmt::format("invalid hex character at offset {}", i));
    }
    if (text.size() % 2 != 0)
        return fault(EncodingErrorKind::InvalidLength, text.size(), 0,
                     fmt::format("invalid hex input length {}", text.size()));
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
    return out;
}

std::string base64_encode(ByteView bytes) { return encode_base64(bytes, kBase64Alphabet, true); }
std::string base64url_encode(ByteView bytes) {
    return encode_base64(bytes, kBase64urlAlphabet, false);
}

EncodingResult<Bytes> base64_decode(std::string_view text, Base64DecodeOptions options) {
    return decode_base64(text, kBase64Values, true, options, "Base64");
}
EncodingResult<Bytes> base64url_decode(std::string_view text, Base64DecodeOptions options) {
    return decode_base64(text, kBase64urlValues, false, options, "Base64url");
}

}  // namespace drelm::base
