#include "base/utf8_text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace drelm::base {
namespace {

bool continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

constexpr std::uint64_t kHighBits = 0x8080808080808080;

std::uint64_t load_block(const std::uint8_t* at) {
    std::uint64_t block = 0;
    std::memcpy(&block, at, sizeof block);
    return block;
}

// The range the second byte of a sequence must lie in, which rules out overlong forms,
// surrogates and values above U+10FFFF; {0, 0} for a byte that cannot start a sequence.
struct Lead {
    std::size_t width;
    std::uint8_t second_low;
    std::uint8_t second_high;
};

Lead lead_of(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::string Utf8Fault::to_string() const {
    if (length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, valid_up_to);
}

std::optional<Utf8Fault> find_utf8_fault(base::ByteView bytes, std::size_t from) {
    std::size_t i = from;
    while (i < bytes.size()) {
        // ASCII eight bytes at a time: no byte of the block has its high bit set.
        while (bytes.size() - i >= 8 && (load_block(bytes.data() + i) & kHighBits) == 0) i += 8;
        if (i == bytes.size()) break;
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const Lead lead = lead_of(b);
        if (lead.width == 0) return Utf8Fault{i, 1};
        // Each following byte either continues the sequence or ends the fault just before it.
        for (std::size_t k = 1; k < lead.width; ++k) {
            if (i + k >= bytes.size()) return Utf8Fault{i, 0};
            const std::uint8_t next = bytes[i + k];
            const bool fits = k == 1 ? next >= lead.second_low && next <= lead.second_high : continuation(next);
            if (!fits) return Utf8Fault{i, k};
        }
        i += lead.width;
    }
    return std::nullopt;
}

std::string utf8_lossy(base::ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (auto fault = find_utf8_fault(bytes, at)) {
        out.append(reinterpret_cast<const char*>(bytes.data()) + at, fault->valid_up_to - at);
        out.append("\xEF\xBF\xBD");
        if (fault->length == 0) return out;
        at = fault->valid_up_to + fault->length;
    }
    out.append(reinterpret_cast<const char*>(bytes.data()) + at, bytes.size() - at);
    return out;
}

}  // namespace drelm::base
