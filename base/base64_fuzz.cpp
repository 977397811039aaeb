// Feeds arbitrary text to the hex and Base64 decoders. Besides not crashing, each decoder must
// name an offset inside the input when it refuses, and what it accepts in strict form must be
// exactly what the matching encoder writes for the decoded bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.hpp"

namespace {

using namespace drelm::base;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

template <typename Decoded>
void check_refusal(const Decoded& decoded, std::string_view text) {
    if (!decoded) require(decoded.error().offset <= text.size() && !decoded.error().detail.empty());
}

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string without_line_breaks(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ') out.push_back(c);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto hex = hex_decode(text);
    check_refusal(hex, text);
    if (hex) require(hex_encode(*hex) == lower_case(text));

    const auto standard = base64_decode(text);
    check_refusal(standard, text);
    if (standard) require(base64_encode(*standard) == text);

    const auto url = base64url_decode(text);
    check_refusal(url, text);
    if (url) require(base64url_encode(*url) == text);

    const auto pem = base64_decode(text, {.ignore_line_breaks = true, .require_canonical = true});
    check_refusal(pem, text);
    if (pem) require(base64_encode(*pem) == without_line_breaks(text));

    // Without the canonical check the decoder may accept more, but never less, and the bytes of
    // what both accept agree.
    const auto lenient = base64_decode(text, {.ignore_line_breaks = false, .require_canonical = false});
    check_refusal(lenient, text);
    if (standard) require(lenient && *lenient == *standard);
    if (lenient) require(base64_decode(base64_encode(*lenient)).has_value());
    return 0;
}
