/*
 * Pins down what the lenient composite readers accept, what they return and the exact error for
 * each refusal. The inputs are hex literals in tables. One shared loop serves the two readers that
 * return contents and a rest, while the sequence reader has its own loop because it returns two
 * parts and no rest.
 */
#include "core/algo/composite_der.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace drelm::core::algo {
namespace {

base::Bytes hex(std::string_view text) { return base::hex_decode(text).value(); }

// Each case: input, and either the expected contents and rest (hex) or the error detail.
struct Case {
    const char* input;
    const char* contents;
    const char* rest;
    // Null marks a case that must succeed; otherwise contents and rest are not looked at.
    const char* error;
};

// The reader is a template parameter because the readers return different types; the loop needs
// only their contents and rest members.
template <std::size_t N, typename Reader>
void check_cases(const Case (&cases)[N], Reader read) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Kept in a named variable because the result holds views into it; a temporary would be
        // gone before the comparisons below.
        const base::Bytes input = hex(c.input);
        auto r = read(input);
        if (c.error) {
            // An ASSERT returns from this helper, so the first case that fails here also ends the
            // remaining cases.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CoreError::decoding(c.error));
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(base::hex_encode(r->contents), c.contents);
            EXPECT_EQ(base::hex_encode(r->rest), c.rest);
        }
    }
}

TEST(CompositeDerTest, ReadDerElement) {
    // In ff02abcdeeff the length 02 takes abcd and leaves eeff. In 30820002abcd the byte 82
    // announces two length bytes, 0002, and abcd follows as the contents.
    const Case cases[] = {
        {"0400", "", "", nullptr},
        {"0402abcd", "abcd", "", nullptr},
        {"ff02abcdeeff", "abcd", "eeff", nullptr},           // tag not examined, rest returned
        {"30820002abcd", "abcd", "", nullptr},               // long form
        {"3080ab", "", "ab", nullptr},                       // 0x80: no length bytes, length 0
        {"04", nullptr, nullptr, "DER element too short"},
        {"", nullptr, nullptr, "DER element too short"},
        {"048200", nullptr, nullptr, "Truncated length"},    // two length bytes announced, one present
        {"0403abcd", nullptr, nullptr, "DER element truncated"},
        // A length far beyond any input, in eight bytes, is still just truncated.
        {"0488ffffffffffffffff00", nullptr, nullptr, "DER element truncated"},
        {"0485010000000000", nullptr, nullptr, "DER element truncated"},
    };
    check_cases(cases, read_der_element);
}

TEST(CompositeDerTest, ReadDerElementWithShortLength) {
    // Inside composite public keys at most four length bytes are read.
    EXPECT_EQ(read_der_element_short_length(hex("3084000000020102"))->contents.size(), 2u);
    // 85 announces five length bytes, one over the bound. They are all present and hold just 2, so
    // the count alone causes the refusal.
    EXPECT_EQ(read_der_element_short_length(hex("308500000000020102")).error(),
              CoreError::decoding("Invalid DER length encoding"));
    // Two length bytes are announced and none is present, which gives the same text as a count
    // over the bound.
    EXPECT_EQ(read_der_element_short_length(hex("3082")).error(), CoreError::decoding("Invalid DER length encoding"));
    EXPECT_EQ(read_der_element_short_length(hex("3003aa")).error(), CoreError::decoding("DER element truncated"));
}

TEST(CompositeDerTest, ParseDerBitString) {
    // 030100 holds just the unused-bits byte and gives empty contents, while 0300 lacks even that
    // byte and is an error. A lone 03 passes the tag check and fails in the element reader.
    const Case cases[] = {
        {"030200ab", "ab", "", nullptr},
        {"030207ab99", "ab", "99", nullptr},  // the unused-bits count is dropped unexamined
        {"030100", "", "", nullptr},
        {"040200ab", nullptr, nullptr, "Expected BIT STRING"},
        {"", nullptr, nullptr, "Expected BIT STRING"},
        {"0300", nullptr, nullptr, "Empty BIT STRING"},
        {"03", nullptr, nullptr, "DER element too short"},
        {"030500ab", nullptr, nullptr, "DER element truncated"},
    };
    check_cases(cases, parse_der_bit_string);
}

TEST(CompositeDerTest, ParseDerSequence) {
    struct SequenceCase {
        const char* input;
        const char* first;
        const char* second;
        const char* error;
    };
    // The first row adds up as 5 bytes for 030300aabb and 4 for 030200cc, hence length 09. In the
    // second row 0b also covers 0500, and ffff lies outside. Rows 3007030300aabb0300 and
    // 3006030300aabb0300 differ in the outer length: with 07 the second part is an empty BIT
    // STRING, with 06 only its tag is visible.
    const SequenceCase cases[] = {
        {"3009030300aabb030200cc", "aabb", "cc", nullptr},
        // Bytes after the second BIT STRING and after the SEQUENCE are ignored.
        {"300b030300aabb030200cc0500ffff", "aabb", "cc", nullptr},
        {"", nullptr, nullptr, "Invalid composite signature: not a SEQUENCE"},
        {"3109030300aabb030200cc", nullptr, nullptr, "Invalid composite signature: not a SEQUENCE"},
        {"30", nullptr, nullptr, "DER element too short"},
        {"300a030300aabb030200cc", nullptr, nullptr, "DER element truncated"},
        {"3005030300aabb", nullptr, nullptr, "Expected BIT STRING"},  // no second part
        {"3007040300aabb0300", nullptr, nullptr, "Expected BIT STRING"},
        {"3007030300aabb0300", nullptr, nullptr, "Empty BIT STRING"},
        {"3006030300aabb0300", nullptr, nullptr, "DER element too short"},
        {"3004030500aabb", nullptr, nullptr, "DER element truncated"},  // first part overruns
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.input);
        const base::Bytes input = hex(c.input);
        auto r = parse_der_sequence(input);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CoreError::decoding(c.error));
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            // Checking each half by name catches a reader that swaps them.
            EXPECT_EQ(base::hex_encode(r->ml_dsa), c.first);
            EXPECT_EQ(base::hex_encode(r->ecdsa), c.second);
        }
    }
}

}  // namespace
}  // namespace drelm::core::algo
