#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace drelm::base {
namespace {

// The well-formed byte sequences as the Unicode standard tabulates them (Table 3-7), written as
// byte ranges: an oracle that shares no code with the decoder.
struct ByteRange { std::uint8_t low, high; };
struct Row { std::size_t length; ByteRange bytes[4]; };
constexpr ByteRange kContinuation{0x80, 0xBF};
constexpr Row kWellFormed[] = {
    {1, {{0x00, 0x7F}}},
    {2, {{0xC2, 0xDF}, kContinuation}},
    {3, {{0xE0, 0xE0}, {0xA0, 0xBF}, kContinuation}},
    {3, {{0xE1, 0xEC}, kContinuation, kContinuation}},
    {3, {{0xED, 0xED}, {0x80, 0x9F}, kContinuation}},
    {3, {{0xEE, 0xEF}, kContinuation, kContinuation}},
    {4, {{0xF0, 0xF0}, {0x90, 0xBF}, kContinuation, kContinuation}},
    {4, {{0xF1, 0xF3}, kContinuation, kContinuation, kContinuation}},
    {4, {{0xF4, 0xF4}, {0x80, 0x8F}, kContinuation, kContinuation}},
};

bool tabulated_well_formed(std::string_view bytes) {
    for (const Row& row : kWellFormed) {
        if (row.length != bytes.size()) continue;
        bool all = true;
        for (std::size_t i = 0; i < row.length; ++i) {
            const auto b = static_cast<std::uint8_t>(bytes[i]);
            all = all && b >= row.bytes[i].low && b <= row.bytes[i].high;
        }
        if (all) return true;
    }
    return false;
}

TEST(Utf8, RefusesOverlongsSurrogatesAndValuesPastTheLastCodePoint) {
    struct Case { std::string_view text; std::size_t first_invalid; std::optional<std::size_t> length; };
    constexpr auto npos = std::string_view::npos;
    const Case cases[] = {
        {"", npos, 0},
        {"plain ASCII\x7f", npos, 12},
        {"caf\xc3\xa9", npos, 4},
        {"\xc2\x80\xdf\xbf", npos, 2},                  // U+0080, U+07FF
        {"\xe0\xa0\x80\xef\xbf\xbf", npos, 2},          // U+0800, U+FFFF
        {"\xed\x9f\xbf\xee\x80\x80", npos, 2},          // U+D7FF, U+E000: either side of the surrogates
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", npos, 2},  // U+10000, U+10FFFF
        {"\xc0\x80", 0, {}},                            // overlong NUL
        {"\xc1\xbf", 0, {}},                            // overlong U+007F
        {"ab\xe0\x9f\xbf", 2, {}},                      // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", 0, {}},                    // overlong U+FFFF
        {"x\xed\xa0\x80", 1, {}},                       // U+D800
        {"\xed\xbf\xbf", 0, {}},                        // U+DFFF
        {"\xf4\x90\x80\x80", 0, {}},                    // U+110000
        {"\xf5\x80\x80\x80", 0, {}},
        {"\xf8\x88\x80\x80\x80", 0, {}},                // five-byte form
        {"\xff", 0, {}},
        {"a\x80", 1, {}},                               // stray continuation byte
        {"\xc3\xa9\xe2\x82", 2, {}},                    // cut short at the end
        {"\xe2\x82z", 0, {}},                           // cut short by an ASCII byte
        {"\xf0\x9f\x98", 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid) << testing::PrintToString(c.text);
        EXPECT_EQ(is_valid_utf8(c.text), c.first_invalid == npos) << testing::PrintToString(c.text);
        EXPECT_EQ(is_valid_utf8(as_bytes(c.text)), c.first_invalid == npos) << testing::PrintToString(c.text);
        EXPECT_EQ(utf8_length(c.text), c.length) << testing::PrintToString(c.text);
    }
}

// Every sequence of one to three bytes, and every four-byte sequence over each lead byte's
// second byte with boundary values behind it, is accepted exactly when the table lists it.
TEST(Utf8, AgreesWithTheTableOfWellFormedSequences) {
    char bytes[4];
    std::size_t disagreements = 0;
    const auto check = [&](std::size_t length) {
        const std::string_view s(bytes, length);
        const auto c = decode_utf8_char(s);
        const bool decoded_whole = c && c->length == length;
        if (decoded_whole != tabulated_well_formed(s) && ++disagreements <= 5)
            ADD_FAILURE() << testing::PrintToString(std::string(s));
    };
    for (int a = 0; a < 256; ++a) {
        bytes[0] = static_cast<char>(a);
        check(1);
        for (int b = 0; b < 256; ++b) {
            bytes[1] = static_cast<char>(b);
            check(2);
            for (int c = 0; c < 256; ++c) {
                bytes[2] = static_cast<char>(c);
                check(3);
            }
            if (a < 0xF0) continue;
            for (int c : {0x00, 0x7F, 0x80, 0x8F, 0x90, 0xBF, 0xC0, 0xFF}) {
                bytes[2] = static_cast<char>(c);
                for (int d : {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xFF}) {
                    bytes[3] = static_cast<char>(d);
                    check(4);
                }
            }
        }
    }
    EXPECT_EQ(disagreements, 0u);
}

TEST(Utf8, EncodingAndDecodingRoundTripEveryCodePoint) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string s;
        append_utf8(s, cp);
        const auto c = decode_utf8_char(s);
        ASSERT_TRUE(c.has_value()) << static_cast<std::uint32_t>(cp);
        ASSERT_EQ(c->code_point, cp);
        ASSERT_EQ(c->length, s.size());
        ASSERT_EQ(s.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
    }
}

}  // namespace
}  // namespace drelm::base
