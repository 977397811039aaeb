/*
 * Lowers letter case and trims white space on UTF-8 text, with libunistring decoding the
 * characters. Full Unicode lowering falls back to the ASCII version when the text is empty or not
 * valid UTF-8, or when memory runs out. Lowering returns a new string, while trimming returns a
 * view into the caller's buffer, which must outlive it.
 */
#include "acme/engine/unicode_text.hpp"

#include <unicase.h>
#include <unictype.h>
#include <unistr.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace drelm::acme::engine {

namespace {

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

std::string lower_case_ascii(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte UTF-8 characters are 0x80 or higher, so this range test leaves them
    // whole.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lower_case_unicode(std::string_view text) {
    // u8_tolower would put U+FFFD in place of bytes that are not UTF-8.
    if (text.empty() || u8_check(bytes_of(text), text.size()) != nullptr) return lower_case_ascii(text);
    std::size_t length = 0;
    // No language: the mapping that holds everywhere (no Turkish or Lithuanian special cases).
    std::unique_ptr<std::uint8_t, decltype(&std::free)> lowered(
        u8_tolower(bytes_of(text), text.size(), nullptr, nullptr, nullptr, &length), &std::free);
    if (!lowered) return lower_case_ascii(text);  // out of memory
    // Lowering can change the byte count ("İ" grows from two bytes to three), so the length comes
    // from the library.
    return std::string(reinterpret_cast<const char*>(lowered.get()), length);
}

std::string_view trim_unicode_white_space(std::string_view text) {
    const std::uint8_t* const start = bytes_of(text);
    std::size_t begin = 0;
    while (begin < text.size()) {
        ucs4_t c = 0;
        const int n = u8_mbtoucr(&c, start + begin, text.size() - begin);
        if (n <= 0 || !uc_is_property_white_space(c)) break;
        begin += static_cast<std::size_t>(n);
    }
    std::size_t end = text.size();
    // Stopping at begin makes all-blank text an empty view.
    while (end > begin) {
        ucs4_t c = 0;
        const std::uint8_t* previous = u8_prev(&c, start + end, start + begin);
        if (previous == nullptr || !uc_is_property_white_space(c)) break;
        end = static_cast<std::size_t>(previous - start);
    }
    return text.substr(begin, end - begin);
}

}  // namespace drelm::acme::engine
