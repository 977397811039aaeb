#include "core/algo/key_pem.hpp"

#include <array>
#include <cstdint>

#include "base/encoding.hpp"

namespace drelm::core::algo {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The next line of `text` from `at`, without its line end; `at` moves past it.
std::string_view next_line(std::string_view text, std::size_t& at) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes one Base64 line into `out`; `pads` counts the "=" seen so far (only the last line
// may carry them).
bool decode_line(std::string_view line, base::SecretBytes& out, std::uint32_t& group, int& symbols, int& pads) {
    for (char c : line) {
        if (c == ' ' || c == '\t') continue;
        if (c == '=') {
            if (symbols % 4 < 2) return false;
            ++pads;
            continue;
        }
        const int v = base64_value(c);
        if (v < 0 || pads != 0) return false;
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++symbols % 4 == 0) {
            const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(group >> 16), static_cast<std::uint8_t>(group >> 8),
                                           static_cast<std::uint8_t>(group)};
            out.append(bytes);
            group = 0;
        }
    }
    return true;
}

}  // namespace

base::SecretString encode_private_key_pem(std::string_view label, const base::SecretBytes& der) {
    std::string body = base::base64_encode(der.view());
    const std::string begin = std::string(kBegin) + std::string(label) + "-----\n";
    const std::string end = std::string(kEnd) + std::string(label) + "-----\n";
    const std::size_t lines = (body.size() + 63) / 64;
    std::string text;
    // One allocation of the final size, so no partial copy of the key is freed unwiped.
    text.reserve(begin.size() + body.size() + lines + end.size());
    text += begin;
    for (std::size_t at = 0; at < body.size(); at += 64) {
        text.append(body, at, 64);
        text += '\n';
    }
    text += end;
    base::secure_wipe(body.data(), body.size());
    return base::SecretString::take(text);
}

base::Result<PrivateKeyPem, CoreError> decode_private_key_pem(std::string_view text) {
    std::size_t at = 0;
    std::string_view line;
    do {
        if (at >= text.size()) return base::Err(CoreError::invalid_pem("no PEM block found"));
        line = next_line(text, at);
    } while (line.substr(0, kBegin.size()) != kBegin);
    if (line.size() < kBegin.size() + kDashes.size() + 1 || line.substr(line.size() - kDashes.size()) != kDashes)
        return base::Err(CoreError::invalid_pem("malformed BEGIN line"));
    PrivateKeyPem pem;
    pem.label = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
    const std::string end_line = std::string(kEnd) + pem.label + std::string(kDashes);

    base::SecretBytes der;  // its allocator wipes every block it gives back as it grows
    std::uint32_t group = 0;
    int symbols = 0;
    int pads = 0;
    while (true) {
        if (at >= text.size()) return base::Err(CoreError::invalid_pem("missing END line for " + pem.label));
        line = next_line(text, at);
        if (line == end_line) break;
        if (line.substr(0, kDashes.size()) == kDashes)
            return base::Err(CoreError::invalid_pem("missing END line for " + pem.label));
        if (line.find(':') != std::string_view::npos) {
            if (line.find("ENCRYPTED") != std::string_view::npos)
                return base::Err(CoreError::decoding("encrypted private keys are not supported"));
            return base::Err(CoreError::invalid_pem("PEM headers in " + pem.label + " are not supported"));
        }
        if (!decode_line(line, der, group, symbols, pads))
            return base::Err(CoreError::invalid_pem("invalid Base64 in PEM block " + pem.label));
    }
    // The last group: two symbols give one byte, three give two; padding must complete it.
    const int rest = symbols % 4;
    if (rest == 1 || (rest != 0 && pads != 4 - rest) || (rest == 0 && pads != 0))
        return base::Err(CoreError::invalid_pem("invalid Base64 in PEM block " + pem.label));
    if (rest == 2) {
        const std::uint8_t byte = static_cast<std::uint8_t>(group >> 4);
        der.append({&byte, 1});
    } else if (rest == 3) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(group >> 10), static_cast<std::uint8_t>(group >> 2)};
        der.append(bytes);
    }
    group = 0;
    if (der.empty()) return base::Err(CoreError::invalid_pem("PEM block " + pem.label + " is empty"));
    pem.der = std::move(der);
    return pem;
}

}  // namespace drelm::core::algo
