/*
 * Tests the hexadecimal and Base64 codecs from three sides: fixed vectors, an independent encoder,
 * and tables of malformed input. The fault tables go through expect_faults, which runs a decoder
 * over each entry and compares the kind and offset of the error. Offsets matter as much as kinds
 * here, since they show which fault is found first and where it is placed. Further tests pin the
 * error texts and the effect of the two decoder options.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "base/random.hpp"

namespace drelm::base {
namespace {

// RFC 4648 section 10 test vectors, with the URL-safe form of each.
struct Vector {
    std::string_view plain, base64, base64url;
};
// The plain texts grow from zero to six bytes, so each remainder modulo three occurs twice or
// more, with two, one or no "=" in the padded form.
constexpr Vector kRfc4648Vectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648VectorsEncodeAndDecodeBothWays) {
    for (const auto& v : kRfc4648Vectors) {
        SCOPED_TRACE(std::string(v.plain));
        EXPECT_EQ(base64_encode(as_bytes(v.plain)), v.base64);
        EXPECT_EQ(base64url_encode(as_bytes(v.plain)), v.base64url);
        auto standard = base64_decode(v.base64);
        ASSERT_TRUE(standard.has_value()) << standard.error().to_string();
        EXPECT_EQ(as_text(*standard), v.plain);
        auto url = base64url_decode(v.base64url);
        ASSERT_TRUE(url.has_value()) << url.error().to_string();
        EXPECT_EQ(as_text(*url), v.plain);
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
    // Split into six-bit groups, these bytes give the indexes 62, 63, 62, 63, the two places where
    // the alphabets part.
    const Bytes bytes = {0xfb, 0xff, 0xbf};  // 111110 111111 111110 111111
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_FALSE(base64_decode("-_-_").has_value());
    EXPECT_FALSE(base64url_decode("+/+/").has_value());
}

// OpenSSL's encoder is an independent peer: every length up to a few groups, random content.
TEST(Base64, AgreesWithOpenSslOnRandomInputs) {
    // Length zero is included, and the consecutive lengths run through the three possible sizes of
    // the final group again and again.
    for (std::size_t length = 0; length < 80; ++length) {
        Bytes data(length);
        ASSERT_TRUE(fill_random(data).has_value());
        // Four characters for each started group of three bytes, plus one for the NUL that
        // EVP_EncodeBlock writes after them: length 4 gives 4 * 2 + 1 = 9.
        std::string expected(4 * ((length + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                            data.data(), static_cast<int>(length));
        // The returned count leaves out the NUL, so this cut removes it before the comparison.
        expected.resize(static_cast<std::size_t>(written));

        EXPECT_EQ(base64_encode(data), expected) << "length " << length;
        auto decoded = base64_decode(expected);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        EXPECT_EQ(*decoded, data);

        std::string url = expected;
        std::replace(url.begin(), url.end(), '+', '-');
        std::replace(url.begin(), url.end(), '/', '_');
        // Strips the padding. For length zero the search returns npos, and npos + 1 wraps to 0, so
        // erase(0) leaves the empty string as it is.
        url.erase(url.find_last_not_of('=') + 1);
        EXPECT_EQ(base64url_encode(data), url);
        auto url_decoded = base64url_decode(url);
        ASSERT_TRUE(url_decoded.has_value()) << url_decoded.error().to_string();
        EXPECT_EQ(*url_decoded, data);
    }
}

// One malformed text with the error kind and input offset expected for it.
struct BadInput {
    std::string_view text;
    EncodingErrorKind kind;
    std::size_t offset;
};

// N is deduced from the table, and the decoder may be any callable that takes the text and returns
// a result with an EncodingError.
template <std::size_t N, typename Decoder>
void expect_faults(const BadInput (&cases)[N], Decoder decode) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto r = decode(c.text);
        // Reading error() below needs a failed result. A fatal failure returns from this helper,
        // so the table's remaining entries are then not tried.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().offset, c.offset);
    }
}

// Offsets do not always mark where decoding stopped. In "Zm8=Zm8=" the second "Z" at 4 reveals the
// fault, but the "=" at 3 is named. In "Zm9vY===" the lone fifth symbol is judged only after the
// input has ended, so the offset is the whole length, 8.
TEST(Base64, StandardDecoderNamesTheFirstFault) {
    const BadInput cases[] = {
        {"Zm9v!mFy", EncodingErrorKind::InvalidCharacter, 4},
        {"Zm9v Yg==", EncodingErrorKind::InvalidCharacter, 4},   // blanks only in PEM mode
        {"Zm9vYg==\n", EncodingErrorKind::InvalidCharacter, 8},
        {"Zm9v-_", EncodingErrorKind::InvalidCharacter, 4},       // URL-safe symbols
        {"Zm9vYg", EncodingErrorKind::InvalidPadding, 6},         // padding missing
        {"Zm9vYg=", EncodingErrorKind::InvalidPadding, 7},        // half the padding
        {"Zm9vYmE==", EncodingErrorKind::InvalidPadding, 8},      // one "=" too many
        {"Zm9v====", EncodingErrorKind::InvalidPadding, 4},
        {"Zm8=Zm8=", EncodingErrorKind::InvalidPadding, 3},       // data after padding
        {"Zm9v=", EncodingErrorKind::InvalidPadding, 4},
        {"Zm9vY", EncodingErrorKind::InvalidLength, 5},
        {"Zm9vY===", EncodingErrorKind::InvalidLength, 8},
        {"Zh==", EncodingErrorKind::NonCanonical, 1},             // "f" is "Zg=="
        {"Zm9=", EncodingErrorKind::NonCanonical, 2},             // "fo" is "Zm8="
    };
    // The lambda supplies the default options; a plain pointer to base64_decode would lose its
    // default argument and could not be called with the text alone.
    expect_faults(cases, [](std::string_view text) { return base64_decode(text); });
}

// The last two entries differ from valid text only in spare bits: "h" is 33, binary 100001, with a
// one among its low four bits, and "9" is 61, binary 111101, with a one among its low two.
TEST(Base64, UrlDecoderRefusesPaddingAndStrayLength) {
    const BadInput cases[] = {
        {"Zg==", EncodingErrorKind::InvalidPadding, 2},
        {"Zm9vYmE=", EncodingErrorKind::InvalidPadding, 7},
        {"Zm9vY", EncodingErrorKind::InvalidLength, 5},
        {"Z", EncodingErrorKind::InvalidLength, 1},
        {"Zm9v/w", EncodingErrorKind::InvalidCharacter, 4},
        {"Zm9v\r\n", EncodingErrorKind::InvalidCharacter, 4},
        {"Zh", EncodingErrorKind::NonCanonical, 1},
        {"Zm9", EncodingErrorKind::NonCanonical, 2},
    };
    expect_faults(cases, [](std::string_view text) { return base64url_decode(text); });
}

TEST(Base64, ErrorTextAndOffendingByte) {
    // The "*" is the last character of the fourth group, so the offset must be exact within a
    // group and not just name the group's start at 12.
    auto r = base64_decode("QUJDREVGR0hJSkt*TE1O");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Decoding error: invalid Base64 character at offset 15");
    EXPECT_EQ(r.error().byte, '*');
    // The two escapes form one UTF-8 character, but decoding goes byte by byte, so the first of
    // them is reported.
    auto url = base64url_decode("QUJD\xc3\xa9");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().to_string(), "Decoding error: invalid Base64url character at offset 4");
    EXPECT_EQ(url.error().byte, 0xc3);
}

TEST(Base64, PemBodiesMayBreakLinesWhenAsked) {
    const Base64DecodeOptions pem{.ignore_line_breaks = true};
    // Breaks fall between groups, between the last symbols and their padding, and after the end;
    // none of them counts towards a group.
    auto r = base64_decode("Zm9v\r\nYmFy\nZg\n==\r\n", pem);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(as_text(*r), "foobarf");
    // Offsets still point into the text as given, line breaks counted.
    auto bad = base64_decode("Zm9v\r\nYm\tFy", pem);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, EncodingErrorKind::InvalidCharacter);
    EXPECT_EQ(bad.error().offset, 8u);
    // Breaks are no excuse for a short final group.
    EXPECT_FALSE(base64_decode("Zm9v\nYg\n", pem).has_value());
}

TEST(Base64, SpareBitsAreAcceptedOnlyWhenCanonicalFormIsNotRequired) {
    const Base64DecodeOptions lenient{.require_canonical = false};
    // "Z" and "h" are 25 and 33, together 1633; dropping the four spare bits leaves 102, which is
    // "f", the same byte that "Zg==" gives.
    auto standard = base64_decode("Zh==", lenient);
    ASSERT_TRUE(standard.has_value());
    EXPECT_EQ(as_text(*standard), "f");
    auto url = base64url_decode("Zm9", lenient);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(as_text(*url), "fo");
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    // Bytes below 0x10 check that the leading zero digit is kept.
    const Bytes bytes = {0x00, 0x0a, 0xbc, 0xde, 0xff};
    EXPECT_EQ(hex_encode(bytes), "000abcdeff");
    EXPECT_EQ(hex_encode({}), "");
    for (std::string_view text : {"000abcdeff", "000ABCDEFF", "000aBcDeFf"}) {
        auto r = hex_decode(text);
        ASSERT_TRUE(r.has_value()) << text;
        EXPECT_EQ(*r, bytes);
    }
}

// Characters are checked before the length: "00 11" and "ab:cd" have five characters, yet the
// separator at 2 is reported. "abc" holds only digits, so its odd length is the fault, placed at
// the end of the input.
TEST(Hex, RefusesStrayCharactersAndOddLength) {
    const BadInput cases[] = {
        {"00g0", EncodingErrorKind::InvalidCharacter, 2},
        {"0x00", EncodingErrorKind::InvalidCharacter, 1},
        {"00 11", EncodingErrorKind::InvalidCharacter, 2},
        {"abc", EncodingErrorKind::InvalidLength, 3},
        {"ab:cd", EncodingErrorKind::InvalidCharacter, 2},
    };
    expect_faults(cases, [](std::string_view text) { return hex_decode(text); });
    EXPECT_EQ(hex_decode("12z4").error().to_string(), "Decoding error: invalid hex character at offset 2");
}

}  // namespace
}  // namespace drelm::base
