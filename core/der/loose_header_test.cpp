#include "core/der/loose_header.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/encoding.hpp"

namespace drelm::core::der {
namespace {

TEST(LooseHeader, ReadsWhatIsThereWithoutDerRules) {
    struct Case {
        const char* input;
        std::size_t at;
        std::optional<LooseHeader> expected;  // tag, k, octets present, length, contents start
    };
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {"", 0, std::nullopt},
        {"30", 0, std::nullopt},
        {"3003", 2, std::nullopt},
        {"0403616263", 0, LooseHeader{0x04, 0, 0, 3, 2}},
        {"ff05", 0, LooseHeader{0xff, 0, 0, 5, 2}},                  // the tag is not examined
        {"3080", 0, LooseHeader{0x30, 0, 0, 0, 2}},                  // indefinite: length 0
        {"30810a", 0, LooseHeader{0x30, 1, 1, 10, 3}},               // long form where the short one would do
        {"308200ff", 0, LooseHeader{0x30, 2, 2, 255, 4}},            // a leading zero octet
        {"308301", 0, LooseHeader{0x30, 3, 1, 1, 3}},                // length octets past the end
        {"0000308101", 2, LooseHeader{0x30, 1, 1, 1, 5}},            // at an offset
        {"3089010000000000000001", 0, LooseHeader{0x30, 9, 9, kMax, 11}},  // saturates instead of wrapping to 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto input = base::hex_decode(c.input).value();
        const auto h = read_loose_header(input, c.at);
        ASSERT_EQ(h.has_value(), c.expected.has_value());
        if (!h) continue;
        EXPECT_EQ(h->tag, c.expected->tag);
        EXPECT_EQ(h->length_octets, c.expected->length_octets);
        EXPECT_EQ(h->octets_present, c.expected->octets_present);
        EXPECT_EQ(h->length, c.expected->length);
        EXPECT_EQ(h->contents_start, c.expected->contents_start);
        EXPECT_EQ(h->complete(), c.expected->octets_present == c.expected->length_octets);
    }
    const auto whole = base::hex_decode("0403616263").value();
    EXPECT_TRUE(read_loose_header(whole)->fits(whole));
    EXPECT_FALSE(read_loose_header(base::ByteView(whole).first(4))->fits(base::ByteView(whole).first(4)));
}

}  // namespace
}  // namespace drelm::core::der
