/*
 * Checks Oid against the openssl command, against tables of refused text and contents, and at
 * compile time. Accepted text is encoded, compared byte for byte with OpenSSL's output, and then
 * taken back through to_string and from_contents. Refused input is matched by error kind together
 * with the message or the offset, so rewording an error in parse_text means changing the table
 * here too.
 */
#include "core/der/oid.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::core::der {
namespace {

using namespace literals;

// The encoding OpenSSL makes of dotted text (`asn1parse -genstr OID:...`), as hex.
std::string openssl_oid_hex(const std::string& dotted) {
    base::testing::ScratchDir dir("drelm_oid");
    const std::string path = dir.path("oid.der");
    // The sentence returned on failure can never equal a hex string, so the caller's comparison
    // fails and shows which text was refused.
    if (!base::testing::run_command("openssl asn1parse -genstr 'OID:" + dotted + "' -noout -out " + path).ok())
        return "openssl refused " + dotted;
    return base::hex_encode(dir.read("oid.der"));
}

TEST(Oid, TextAndEncodingAgreeWithOpenSsl) {
    // The first rows sit at the limits of the second arc. The last three have an arc of 20 digits
    // or more, which takes parsing through the digit vectors and the long division.
    const char* cases[] = {
        "0.0",
        "0.39",
        "1.39",
        "2.5.4.3",
        "1.2.840.113549.1.1.11",
        "1.2.840.10045.4.3.2",
        "2.16.840.1.114027.80.8.1.4",
        "1.3.6.1.4.1.32473.1.20.4",
        "2.999.3",
        "1.2.18446744073709551615",                     // 2^64 - 1
        "2.18446744073709551616",                       // 2^64 in the combined first arcs
        "2.25.329800735698586629295641978511506172918",  // a 128-bit UUID arc
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto oid = Oid::from_text(text);
        ASSERT_TRUE(oid.has_value()) << oid.error().to_string();
        EXPECT_EQ(base::hex_encode(oid->encoding()), openssl_oid_hex(text));
        EXPECT_EQ(oid->to_string(), text);
        // from_contents does its own checking, so this shows that what the parser writes is also
        // what the decoder accepts.
        auto back = Oid::from_contents(oid->contents());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, *oid);
    }
}

TEST(Oid, RefusesTextThatIsNotAnObjectIdentifier) {
    // The reasons depend on the order of the checks: in "1.2x" the arc 2 is read first and the x
    // then fails as a separator, while in "1.2.a" the dot is taken and the next arc has no digits.
    const std::pair<const char*, const char*> cases[] = {
        {"", "an arc without digits"},
        {"1", "fewer than two arcs"},
        {"3.1", "the first arc must be 0, 1 or 2"},
        {"1.40", "the second arc must be below 40 under the arcs 0 and 1"},
        {"0.40", "the second arc must be below 40 under the arcs 0 and 1"},
        {"1.02", "an arc with a leading zero"},
        {"01.2", "an arc with a leading zero"},
        {"1..2", "an arc without digits"},
        {"1.2.", "an arc without digits"},
        {".1.2", "an arc without digits"},
        {"1.2.a", "an arc without digits"},
        {"1.2x", "a character other than a digit or a dot"},
        {"1.2 ", "a character other than a digit or a dot"},
        {"-1.2", "an arc without digits"},
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25.26.27.28.29.30.31.32.33.34.35.36.37.38.39."
         "40.41",
         "longer than 39 bytes encoded"},
    };
    for (auto [text, why] : cases) {
        SCOPED_TRACE(text);
        auto oid = Oid::from_text(text);
        ASSERT_FALSE(oid.has_value());
        EXPECT_EQ(oid.error().kind(), DerError::Kind::InvalidValue);
        EXPECT_EQ(oid.error().description(), std::string("invalid object identifier \"") + text + "\": " + why);
    }
    // 39 bytes encoded is the most that is held.
    auto longest = Oid::from_text(
        "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25.26.27.28.29.30.31.32.33.34.35.36.37.38.39.40");
    // These are 40 arcs: 1 and 2 share one byte, and the 38 arcs from 3 to 40 take one byte each.
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->contents().size(), Oid::max_contents);
}

TEST(Oid, ContentsAreCheckedAsDer) {
    struct Case {
        const char* hex;
        DerError::Kind kind;
        std::size_t offset;
    };
    // Contents are said to start at 100, so the expected offset is 100 plus the start of the bad
    // arc. In 2a8001 and 2a86 that arc begins at index 1, giving 101.
    const Case cases[] = {
        {"", DerError::Kind::IncorrectLength, 100},
        {"2a8001", DerError::Kind::MalformedOid, 101},
        {"80", DerError::Kind::MalformedOid, 100},
        {"2a86", DerError::Kind::MalformedOid, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto contents = base::hex_decode(c.hex).value();
        auto oid = Oid::from_contents(contents, 100);
        ASSERT_FALSE(oid.has_value());
        EXPECT_EQ(oid.error().kind(), c.kind);
        EXPECT_EQ(oid.error().offset(), c.offset);
    }
    // The first arcs decode by range: 0.x below 40, 1.x below 80, 2.x from 80 on.
    EXPECT_EQ(Oid::from_contents(base::Bytes{0x27}).value().to_string(), "0.39");
    EXPECT_EQ(Oid::from_contents(base::Bytes{0x28}).value().to_string(), "1.0");
    EXPECT_EQ(Oid::from_contents(base::Bytes{0x50}).value().to_string(), "2.0");
    // Two bytes for the first number: 1 * 128 + 0 = 128, and 128 - 80 = 48.
    EXPECT_EQ(Oid::from_contents(base::Bytes{0x81, 0x00}).value().to_string(), "2.48");
}

TEST(Oid, LiteralsAreBuiltAtCompileTimeAndMatchParsedText) {
    constexpr Oid common_name = "2.5.4.3"_oid;
    static_assert(common_name.contents().size() == 3);
    static_assert("1.2.840.113549.1.1.11"_oid == Oid::literal("1.2.840.113549.1.1.11"));
    static_assert("2.5.4.3"_oid != "2.5.4.4"_oid);
    EXPECT_EQ(common_name, Oid::from_text("2.5.4.3").value());
    EXPECT_EQ("2.16.840.1.114027.80.8.1.1"_oid, Oid::from_text("2.16.840.1.114027.80.8.1.1").value());
    // 2^64 - 1 is the largest arc a literal accepts after the second one, and it fills all ten
    // groups of push_arc.
    EXPECT_EQ("1.2.18446744073709551615"_oid.to_string(), "1.2.18446744073709551615");

    // The entries come from literals and the first key from the parser, so finding it needs both
    // to produce the same bytes, and the hash and equality to agree on them.
    std::unordered_set<Oid> table{"2.5.4.3"_oid, "2.5.4.6"_oid};
    EXPECT_TRUE(table.contains(Oid::from_text("2.5.4.6").value()));
    EXPECT_FALSE(table.contains("2.5.4.7"_oid));
}

}  // namespace
}  // namespace drelm::core::der
