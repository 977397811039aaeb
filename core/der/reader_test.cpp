/*
 * Drives the DER reader with small literal encodings and checks the decoded values, the errors and
 * where the cursor ends up. Refusals go through one table: each case's bytes are wrapped in an
 * outer SEQUENCE, read by a type-erased step, and compared by kind, absolute offset and text. The
 * other tests call the reader directly on accepted values, optional elements, SET OF ordering and
 * nesting limits. Readers and elements hold views into the input, so a buffer has to stay alive in
 * a local for as long as anything read from it is used.
 */
#include "core/der/reader.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::der {
namespace {

using Kind = DerError::Kind;

// Only spaces are dropped, so a literal can be grouped into tag, length and contents. Whatever
// else it holds goes to hex_decode, and the result is taken with value(), so literals must be
// valid hex.
base::Bytes hex(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ') compact.push_back(c);
    return base::hex_decode(compact).value();
}

// Callers split their literals, as in "\x17\x0b" "4912312359Z", because a hex escape takes in
// every hex digit after it and "\x0b49..." would be one oversized escape. A literal holding a zero
// byte would be cut there, since the string_view is built from a C string.
base::Bytes ascii(std::string_view text) { return base::to_bytes(text); }

// Wraps contents in a SEQUENCE with a short-form length, so a case's offsets are absolute
// offsets two bytes into the message.
base::Bytes in_sequence(const base::Bytes& contents) {
    // Two extra bytes make room for the tag and a single length byte, so contents may have at most
    // 127 bytes. At 128 the length byte would be 0x80, which reads as an indefinite length. The
    // longest table case, the 40-byte OID, comes to 42 bytes.
    base::Bytes out(contents.size() + 2);
    out[0] = 0x30;
    out[1] = static_cast<std::uint8_t>(contents.size());
    std::copy(contents.begin(), contents.end(), out.begin() + 2);
    return out;
}

using Step = std::function<base::Result<void, DerError>(Reader&)>;

// Reads return different value types, so the wrapper drops the value and keeps success or the
// error. That gives every read the one signature that the refusal table can store.
template <typename F>
Step step(F f) {
    return [f](Reader& r) -> base::Result<void, DerError> {
        auto result = f(r);
        // The result is a local that is about to go, so its error is moved out rather than copied.
        if (!result) return base::Err(std::move(result).error());
        return base::Ok{};
    };
}

// read_element checks the tag and length but does not interpret the contents, so cases using this
// step have their fault in the header.
const Step any = step([](Reader& r) { return r.read_element(); });
const Step integer = step([](Reader& r) { return r.read_integer_bytes(); });
const Step u64 = step([](Reader& r) { return r.read_u64(); });
const Step i64 = step([](Reader& r) { return r.read_i64(); });
const Step boolean = step([](Reader& r) { return r.read_boolean(); });
const Step null = step([](Reader& r) { return r.read_null(); });
const Step oid = step([](Reader& r) { return r.read_oid(); });
const Step bits = step([](Reader& r) { return r.read_bit_string(); });
const Step text = step([](Reader& r) { return r.read_string(); });
const Step time = step([](Reader& r) { return r.read_time(); });
// Expects the identifier byte A0: context-specific class (80), constructed bit (20) and number 0.
// A1 differs only in the number and is refused as an unexpected tag.
const Step explicit0 = step([](Reader& r) { return r.read_explicit(0); });

// The table fills this by position, so the field order must match the rows.
struct Refusal {
    const char* name;
    base::Bytes contents;  // placed inside an outer SEQUENCE at offset 2
    Step read;
    Kind kind;
    std::size_t offset;
    std::string description;
};

// With the outer header in bytes 0 and 1, a case's tag is at offset 2, its length at 3 and, for a
// short-form length, its contents at 4. Tag faults, missing bytes and a wrong length for the type
// are reported at 2, and a bad length form at 3. Value faults are reported at 4 or at the
// offending unit: in 16 03 61 62 E9 the byte E9 is at 6.
TEST(DerReader, RefusesWhatIsNotDerAndNamesTheFirstFaultWithItsAbsoluteOffset) {
    // The length byte 0x28 is 40, matched by forty 0x01 bytes. Each of them is a complete arc, so
    // nothing but the size of the contents can be refused.
    base::Bytes oid40 = hex("06 28");
    for (int i = 0; i < 40; ++i) oid40.push_back(0x01);
    // The expected and actual counts in the incomplete errors start at the element's own tag, not
    // at the outer message. For 04 05 0102 the header's 2 bytes plus 5 give 7 expected, with 4
    // present. For 04 82 01 the tag, the length byte and the two bytes it announces give 4, with 3
    // present.
    const Refusal cases[] = {
        // lengths
        {"indefinite length", hex("30 80 00 00"), any, Kind::IndefiniteLength, 3, "indefinite length disallowed"},
        {"long form for a short length", hex("04 81 05 0102030405"), any, Kind::NonMinimalLength, 3,
         "non-minimal length"},
        {"leading zero length byte", hex("04 82 00 05 0102030405"), any, Kind::NonMinimalLength, 3,
         "non-minimal length"},
        {"length over the input", hex("04 05 0102"), any, Kind::Incomplete, 2,
         "ASN.1 DER message is incomplete: expected 7, actual 4"},
        {"length bytes cut off", hex("04 82 01"), any, Kind::Incomplete, 2,
         "ASN.1 DER message is incomplete: expected 4, actual 3"},
        {"tag without length", hex("04"), any, Kind::Incomplete, 2,
         "ASN.1 DER message is incomplete: expected 2, actual 1"},
        {"reserved length form", hex("04 FF"), any, Kind::LengthTooLong, 3, "ASN.1 DER message is too long"},
        {"nine length bytes", hex("04 89 010000000000000000"), any, Kind::LengthTooLong, 3,
         "ASN.1 DER message is too long"},
        {"length of 2^28", hex("04 84 10000000"), any, Kind::IntegerOverflow, 3, "integer overflow"},
        // tags
        {"high-tag form for a low number", hex("9F 1E 00"), any, Kind::InvalidTagNumber, 2, "invalid tag number"},
        {"high-tag number with a leading 0x80", hex("9F 80 1F 00"), any, Kind::InvalidTagNumber, 2,
         "invalid tag number"},
        {"universal tag in high-tag form", hex("1F 1F 00"), any, Kind::InvalidTagNumber, 2, "invalid tag number"},
        {"constructed OCTET STRING", hex("24 03 0401AA"), any, Kind::UnknownTag, 2,
         "unknown/unsupported ASN.1 DER tag: 0x24"},
        {"primitive SEQUENCE", hex("10 00"), any, Kind::UnknownTag, 2, "unknown/unsupported ASN.1 DER tag: 0x10"},
        {"end-of-contents", hex("00 00"), any, Kind::UnknownTag, 2, "unknown/unsupported ASN.1 DER tag: 0x00"},
        {"unknown universal type", hex("07 00"), any, Kind::UnknownTag, 2, "unknown/unsupported ASN.1 DER tag: 0x07"},
        {"another type than asked for", hex("04 00"), integer, Kind::UnexpectedTag, 2,
         "unexpected ASN.1 DER tag: expected INTEGER, got OCTET STRING"},
        {"other context tag than asked for", hex("A1 00"), explicit0, Kind::UnexpectedTag, 2,
         "unexpected ASN.1 DER tag: expected CONTEXT-SPECIFIC [0] (constructed), got CONTEXT-SPECIFIC [1] "
         "(constructed)"},
        {"nothing left", {}, integer, Kind::Incomplete, 2, "ASN.1 DER message is incomplete: expected 1, actual 0"},
        // INTEGER
        {"empty INTEGER", hex("02 00"), integer, Kind::IncorrectLength, 2, "incorrect length for INTEGER"},
        {"INTEGER with a superfluous 00", hex("02 02 007F"), integer, Kind::NonCanonical, 4,
         "ASN.1 INTEGER not canonically encoded as DER"},
        {"INTEGER with a superfluous FF", hex("02 02 FF80"), integer, Kind::NonCanonical, 4,
         "ASN.1 INTEGER not canonically encoded as DER"},
        {"u64 of 2^64", hex("02 09 010000000000000000"), u64, Kind::IntegerOverflow, 4, "integer overflow"},
        {"u64 of a negative value", hex("02 01 FF"), u64, Kind::Malformed, 4, "malformed ASN.1 DER value for INTEGER"},
        {"i64 of 2^63", hex("02 09 008000000000000000"), i64, Kind::IntegerOverflow, 4, "integer overflow"},
        // BOOLEAN, NULL
        {"BOOLEAN other than 00 or FF", hex("01 01 01"), boolean, Kind::NonCanonical, 4,
         "ASN.1 BOOLEAN not canonically encoded as DER"},
        {"BOOLEAN of two bytes", hex("01 02 FFFF"), boolean, Kind::IncorrectLength, 2, "incorrect length for BOOLEAN"},
        {"NULL with contents", hex("05 01 00"), null, Kind::IncorrectLength, 2, "incorrect length for NULL"},
        // BIT STRING
        {"eight unused bits", hex("03 02 08 00"), bits, Kind::Malformed, 4, "malformed ASN.1 DER value for BIT STRING"},
        {"padding bits set", hex("03 03 03 FF 01"), bits, Kind::NonCanonical, 6,
         "ASN.1 BIT STRING not canonically encoded as DER"},
        {"unused bits on an empty string", hex("03 01 01"), bits, Kind::Malformed, 4,
         "malformed ASN.1 DER value for BIT STRING"},
        {"no unused-bits byte", hex("03 00"), bits, Kind::IncorrectLength, 2, "incorrect length for BIT STRING"},
        // OBJECT IDENTIFIER
        {"arc starting with 0x80", hex("06 03 2A 8001"), oid, Kind::MalformedOid, 5, "malformed OID"},
        {"arc cut off", hex("06 02 2A 86"), oid, Kind::MalformedOid, 5, "malformed OID"},
        {"empty OID", hex("06 00"), oid, Kind::IncorrectLength, 2, "incorrect length for OBJECT IDENTIFIER"},
        {"OID of 40 bytes", oid40, oid, Kind::IncorrectLength, 2, "incorrect length for OBJECT IDENTIFIER"},
        // times
        {"UTCTime without seconds", ascii("\x17\x0b" "4912312359Z"), time, Kind::Malformed, 4,
         "malformed ASN.1 DER value for UTCTime"},
        {"UTCTime with an offset", ascii("\x17\x11" "491231235959+0000"), time, Kind::Malformed, 4,
         "malformed ASN.1 DER value for UTCTime"},
        {"UTCTime with a fraction", ascii("\x17\x0f" "491231235959.5Z"), time, Kind::Malformed, 4,
         "malformed ASN.1 DER value for UTCTime"},
        {"UTCTime on February 29 of a common year", ascii("\x17\x0d" "230229000000Z"), time, Kind::Malformed, 4,
         "malformed ASN.1 DER value for UTCTime"},
        {"UTCTime at hour 24", ascii("\x17\x0d" "491231240000Z"), time, Kind::Malformed, 4,
         "malformed ASN.1 DER value for UTCTime"},
        {"GeneralizedTime without Z", ascii("\x18\x0e" "20500101000000"), time, Kind::Malformed, 4,
         "malformed ASN.1 DER value for GeneralizedTime"},
        {"GeneralizedTime without seconds", ascii("\x18\x0d" "205001010000Z"), time, Kind::Malformed, 4,
         "malformed ASN.1 DER value for GeneralizedTime"},
        {"GeneralizedTime fraction with a trailing zero", ascii("\x18\x12" "20500101000000.50Z"), time,
         Kind::NonCanonical, 4, "ASN.1 GeneralizedTime not canonically encoded as DER"},
        {"GeneralizedTime with an empty fraction", ascii("\x18\x10" "20500101000000.Z"), time, Kind::Malformed, 4,
         "malformed ASN.1 DER value for GeneralizedTime"},
        {"GeneralizedTime with a comma", ascii("\x18\x11" "20500101000000,5Z"), time, Kind::Malformed, 4,
         "malformed ASN.1 DER value for GeneralizedTime"},
        {"GeneralizedTime at second 60", ascii("\x18\x0f" "20501231235960Z"), time, Kind::Malformed, 4,
         "malformed ASN.1 DER value for GeneralizedTime"},
        {"GeneralizedTime on February 29, 1900", ascii("\x18\x0f" "19000229000000Z"), time, Kind::Malformed, 4,
         "malformed ASN.1 DER value for GeneralizedTime"},
        // Ten fraction digits: the tenth has no place in nanoseconds, so "…0001" would read as
        // the whole second and write back without a fraction.
        {"GeneralizedTime with ten fraction digits", ascii("\x18\x1a" "20250101000000.0000000001Z"), time,
         Kind::Malformed, 4, "malformed ASN.1 DER value for GeneralizedTime"},
        {"GeneralizedTime with ten non-zero fraction digits", ascii("\x18\x1a" "20250101000000.1234567891Z"), time,
         Kind::Malformed, 4, "malformed ASN.1 DER value for GeneralizedTime"},
        {"not a time", hex("02 01 00"), time, Kind::UnexpectedTag, 2, "unexpected ASN.1 DER tag: got INTEGER"},
        // strings
        {"PrintableString with an at sign", ascii("\x13\x03" "a@b"), text, Kind::Malformed, 5,
         "malformed ASN.1 DER value for PrintableString"},
        {"IA5String above 0x7F", hex("16 03 6162E9"), text, Kind::Malformed, 6,
         "malformed ASN.1 DER value for IA5String"},
        {"UTF8String cut off", hex("0C 03 61 C3 28"), text, Kind::Malformed, 5,
         "malformed ASN.1 DER value for UTF8String"},
        {"UTF8String overlong NUL", hex("0C 02 C0 80"), text, Kind::Malformed, 4,
         "malformed ASN.1 DER value for UTF8String"},
        {"UTF8String surrogate", hex("0C 03 EDA080"), text, Kind::Malformed, 4,
         "malformed ASN.1 DER value for UTF8String"},
        {"UTF8String beyond U+10FFFF", hex("0C 04 F4908080"), text, Kind::Malformed, 4,
         "malformed ASN.1 DER value for UTF8String"},
        {"BMPString of odd length", hex("1E 03 004100"), text, Kind::IncorrectLength, 2,
         "incorrect length for BMPString"},
        {"BMPString surrogate", hex("1E 04 0041 D800"), text, Kind::Malformed, 6,
         "malformed ASN.1 DER value for BMPString"},
        {"VisibleString control character", hex("1A 02 61 09"), text, Kind::Malformed, 5,
         "malformed ASN.1 DER value for VisibleString"},
        {"NumericString letter", ascii("\x12\x03" "1 a"), text, Kind::Malformed, 6,
         "malformed ASN.1 DER value for NumericString"},
        {"UniversalString of six bytes", hex("1C 06 00000041 0000"), text, Kind::IncorrectLength, 2,
         "incorrect length for UniversalString"},
        {"UniversalString surrogate", hex("1C 08 00000041 0000D800"), text, Kind::Malformed, 8,
         "malformed ASN.1 DER value for UniversalString"},
        {"UniversalString beyond U+10FFFF", hex("1C 04 00110000"), text, Kind::Malformed, 4,
         "malformed ASN.1 DER value for UniversalString"},
        {"UniversalString above 2^31", hex("1C 04 80000041"), text, Kind::Malformed, 4,
         "malformed ASN.1 DER value for UniversalString"},
        {"not a string", hex("04 00"), text, Kind::UnexpectedTag, 2, "unexpected ASN.1 DER tag: got OCTET STRING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Named because the readers below only view these bytes; a temporary would be gone before
        // the step runs.
        auto message = in_sequence(c.contents);
        Reader top(message);
        // This must succeed for every row, since the outer header is well formed and the faulty
        // bytes inside are not looked at yet. The row with no contents gives 30 00, whose reader
        // starts at offset 2 with nothing left.
        auto seq = top.read_sequence();
        ASSERT_TRUE(seq.has_value()) << seq.error().to_string();
        auto result = c.read(*seq);
        // A failed ASSERT leaves the whole test, not just this pass, so the rows after it do not
        // run. The trace above tells which row it was.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind);
        // The error's offset is optional, and an absent one compares unequal to a number, so an
        // error without a position fails here too.
        EXPECT_EQ(result.error().offset(), c.offset);
        // description() has neither the "Decoding error: " prefix nor the position, which is why
        // the offset is checked separately.
        EXPECT_EQ(result.error().description(), c.description);
    }
}

TEST(DerReader, ErrorTextsCarryThePosition) {
    auto input = hex("04 81 05 0102030405");
    // The base of 15 stands for bytes that come before this view in a larger message. The faulty
    // length byte has index 1 here, so it is reported at 15 + 1 = 16.
    Reader r(input, 15);
    auto e = r.read_element();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(), "Decoding error: non-minimal length at offset 16");
    // located() puts the caller's words between the description and the number and leaves out the
    // prefix that to_string() adds.
    EXPECT_EQ(e.error().located(" at DER byte "), "non-minimal length at DER byte 16");
}

TEST(DerReader, TrailingBytesAfterTheMessageAreRefused) {
    auto input = hex("30 03 020105 00");
    Reader top(input);
    // Reading the SEQUENCE succeeds although a byte follows it, and moves the cursor past its 2 +
    // 3 bytes. Only expect_end() refuses what is left, so callers have to ask for it.
    ASSERT_TRUE(top.read_sequence().has_value());
    auto end = top.expect_end();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind(), Kind::TrailingData);
    EXPECT_EQ(end.error().offset(), 5u);
    EXPECT_EQ(end.error().description(), "trailing data at end of DER message: decoded 5 bytes, 1 bytes remaining");
    // Elements left inside a SEQUENCE are refused by the same check on its reader.
    Reader again(input);
    // This reader covers just the three bytes of the INTEGER, none of which has been read, so its
    // own end check fails whatever follows the SEQUENCE.
    auto seq = again.read_sequence().value();
    EXPECT_FALSE(seq.expect_end().has_value());
}

TEST(DerReader, NestedReadersReportAbsoluteOffsets) {
    // SEQUENCE { SEQUENCE { INTEGER 5, [0] { BOOLEAN 01 } } } with the bad BOOLEAN at offset 11.
    auto input = hex("30 0A 30 08 020105 A0 03 010101");
    Reader top(input);
    auto outer = top.read_sequence().value();
    auto inner = outer.read_sequence().value();
    // Two headers of two bytes each come before the inner contents, so the first unread byte is at
    // 4 in the whole message although it is index 0 of this reader.
    EXPECT_EQ(inner.offset(), 4u);
    auto five = inner.read_element().value();
    EXPECT_EQ(five.offset, 4u);
    // The tag's offset 4 plus a two-byte header.
    EXPECT_EQ(five.contents_offset(), 6u);
    auto tagged = inner.read_explicit(0).value();
    auto flag = tagged.read_boolean();
    ASSERT_FALSE(flag.has_value());
    // The INTEGER takes bytes 4 to 6, the [0] header 7 and 8, and the BOOLEAN header 9 and 10,
    // leaving its value 01 at 11.
    EXPECT_EQ(flag.error().offset(), 11u);
}

TEST(DerReader, TypedAccessorsDecodeValues) {
    // The reads below must follow the order of these lines, as the cursor only moves forward; one
    // read too many or too few puts all later ones on the wrong element.
    auto input = hex(
        "02 09 00FFFFFFFFFFFFFFFF"  // u64 max
        "02 08 8000000000000000"    // i64 min
        "02 01 FF"                  // -1
        "01 01 FF 01 01 00 05 00"   // TRUE, FALSE, NULL
        "06 09 2A864886F70D01010B"  // sha256WithRSAEncryption
        "03 03 06 6EC0"             // 10 bits
        "04 02 ABCD"                // OCTET STRING
        "0A 01 05"                  // ENUMERATED 5
        "1E 04 0041 00E9"           // BMPString "Aé"
        "14 01 E9"                  // TeletexString "é" (Latin-1)
        "1C 08 00000041 0001F600"   // UniversalString "A" U+1F600
        "0C 02 C3A9");              // UTF8String "é"
    Reader r(input);
    // Nine contents bytes still fit a u64: the leading 00 only keeps the value positive and is
    // required, because the next byte has its top bit set.
    EXPECT_EQ(r.read_u64().value(), UINT64_MAX);
    EXPECT_EQ(r.read_i64().value(), INT64_MIN);
    EXPECT_EQ(r.read_i64().value(), -1);
    EXPECT_TRUE(r.read_boolean().value());
    EXPECT_FALSE(r.read_boolean().value());
    EXPECT_TRUE(r.read_null().has_value());
    // The first byte, 2A, is 42 = 40 * 1 + 2 and gives the arcs 1.2. Then 86 48 is 6 * 128 + 72 =
    // 840.
    EXPECT_EQ(r.read_oid().value().to_string(), "1.2.840.113549.1.1.11");
    auto b = r.read_bit_string().value();
    // Two bytes hold 16 bits, less 6 unused, which leaves 10. The low six bits of C0 are zero, as
    // DER requires of the padding.
    EXPECT_EQ(b.unused_bits, 6);
    EXPECT_EQ(base::hex_encode(b.bytes), "6ec0");
    EXPECT_EQ(base::hex_encode(r.read_octet_string().value()), "abcd");
    EXPECT_EQ(r.read_enumerated().value(), 5u);
    EXPECT_EQ(r.read_string().value(), "A\xC3\xA9");
    EXPECT_EQ(r.read_string().value(), "\xC3\xA9");
    // U+1F600 lies beyond the 16-bit range, so it becomes four UTF-8 bytes.
    EXPECT_EQ(r.read_string().value(), "A\xF0\x9F\x98\x80");
    // This overload also insists on the given tag, where the plain read_string() takes any string
    // type.
    EXPECT_EQ(r.read_string(tag::utf8_string).value(), "\xC3\xA9");
    EXPECT_TRUE(r.expect_end().has_value());
}

// What the reader decodes the writer gives back byte for byte, for the wide string types too.
TEST(DerReader, WideStringsWriteBackAsTheyWereRead) {
    // Covers an empty string, one with a character that BMPString could not hold, and a BMPString.
    for (const char* encoding : {"1C 00", "1C 0C 00000063 000000E9 0001F600", "1E 04 0041 00E9"}) {
        SCOPED_TRACE(encoding);
        const auto input = hex(encoding);
        // The temporary Reader ends with this statement, but the element views the bytes of input,
        // which lives on.
        const auto element = Reader(input).read_element().value();
        const auto text = decode_string(element);
        ASSERT_TRUE(text.has_value()) << text.error().to_string();
        Writer w;
        // The decoded text is UTF-8 whatever type it came from, so the tag has to be passed along
        // for the writer to pick the right width.
        w.string(element.tag, *text);
        EXPECT_EQ(std::move(w).finish().value(), input);
    }
}

TEST(DerReader, OptionalElementsArePeekedNotConsumed) {
    auto input = hex("A0 03 020102 02 01 07");
    Reader r(input);
    // There are two layers here: the outer value() shows that the read did not fail, and the inner
    // has_value() that no [1] was there. The cursor stays put, which lets the next line find [0].
    EXPECT_FALSE(r.read_optional_explicit(1).value().has_value());
    auto zero = r.read_optional_explicit(0).value();
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->read_u64().value(), 2u);
    EXPECT_FALSE(r.read_optional(tag::boolean).value().has_value());
    // Neither the failed match for BOOLEAN nor this peek consumes anything, so the INTEGER can
    // still be read below.
    EXPECT_EQ(r.peek_tag().value(), tag::integer);
    EXPECT_EQ(r.read_u64().value(), 7u);
    EXPECT_FALSE(r.read_optional(tag::integer).value().has_value());  // at the end
    // At the end of the input a missing optional element is a normal answer, but asking for the
    // next tag is an error.
    EXPECT_FALSE(r.peek_tag().has_value());
}

TEST(DerReader, HighTagNumbersAndOtherClasses) {
    // 9F 1F is the smallest number that needs the high-tag form, 31; lower numbers fit the
    // identifier byte. In BF 81 48 the number is 1 * 128 + 72 = 200, and BF has the constructed
    // bit set. 41 and C2 are the application and private classes in the short form.
    auto input = hex("9F 1F 00 BF 81 48 00 41 00 C2 00");
    Reader r(input);
    EXPECT_EQ(r.read_element().value().tag, Tag::context(31, false));
    EXPECT_EQ(r.read_element().value().tag, Tag::context(200, true));
    EXPECT_EQ(r.read_element().value().tag, Tag::application(1, false));
    auto priv = r.read_element().value();
    EXPECT_EQ(priv.tag, Tag::private_use(2, false));
    EXPECT_EQ(priv.tag.name(), "PRIVATE [2] (primitive)");
}

// The encoding includes the tag and length bytes, and the last number of the expected time is in
// nanoseconds, so ".5" is 500'000'000.
struct TimeCase {
    std::string encoding;
    base::CivilTime expected;
};

TEST(DerReader, TimesAcrossTheCenturyWindowAndLeapDays) {
    // A UTCTime has two year digits: 50 is read as 1950 and 49 as 2049. GeneralizedTime spells the
    // year out, so it can express 1949 and 2050. 2000 is a leap year because 400 divides it; 2100
    // is not, so its February ends on the 28th.
    const TimeCase cases[] = {
        {"\x17\x0d" "500101000000Z", {1950, 1, 1, 0, 0, 0, 0}},
        {"\x17\x0d" "491231235959Z", {2049, 12, 31, 23, 59, 59, 0}},
        {"\x17\x0d" "000229120000Z", {2000, 2, 29, 12, 0, 0, 0}},
        {"\x17\x0d" "960229000000Z", {1996, 2, 29, 0, 0, 0, 0}},
        {"\x18\x0f" "20500101000000Z", {2050, 1, 1, 0, 0, 0, 0}},
        {"\x18\x0f" "19491231235959Z", {1949, 12, 31, 23, 59, 59, 0}},
        {"\x18\x0f" "21000228235959Z", {2100, 2, 28, 23, 59, 59, 0}},
        {"\x18\x0f" "99991231235959Z", {9999, 12, 31, 23, 59, 59, 0}},
        {"\x18\x11" "20240229120000.5Z", {2024, 2, 29, 12, 0, 0, 500'000'000}},
        {"\x18\x19" "20240229120000.123456789Z", {2024, 2, 29, 12, 0, 0, 123'456'789}},
    };
    for (const auto& c : cases) {
        // Skips the tag and length, which are control characters, so the trace shows only the
        // readable time.
        SCOPED_TRACE(c.encoding.substr(2));
        Reader r(base::as_bytes(c.encoding));
        auto t = r.read_time();
        ASSERT_TRUE(t.has_value()) << t.error().to_string();
        // Converting back to calendar fields makes a mismatch show up as a wrong field, and checks
        // the fraction as well.
        EXPECT_EQ(base::to_civil(*t), c.expected);
    }
    // A February 29 in a year that is not a leap year is not a date.
    std::string not_leap = "\x17\x0d" "210229000000Z";
    EXPECT_FALSE(Reader(base::as_bytes(not_leap)).read_time().has_value());
}

// SET OF { INTEGER 2, INTEGER 1, INTEGER 3 }: members out of DER order.
const char* unsorted_set = "31 09 020102 020101 020103";

TEST(DerReader, SetOfIsReturnedInDerOrder) {
    auto input = hex(unsorted_set);
    Reader r(input);
    auto members = r.read_set_of(SetOrder::Sort).value();
    ASSERT_EQ(members.size(), 3u);
    std::vector<std::uint64_t> values;
    // The members are already elements, so they go straight to the decoder without another reader.
    for (auto& m : members) values.push_back(decode_u64(m).value());
    EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 2, 3}));
    // Offsets still point at the members' places in the input.
    EXPECT_EQ(members[0].offset, 5u);
    // INTEGER 2 comes first in the input, at offset 2, but second in the result.
    EXPECT_EQ(members[1].offset, 2u);

    // Members of different lengths order by their whole encodings: a shorter length byte first.
    auto mixed = hex("31 07 0402AAAA 0401FF");
    auto sorted = Reader(mixed).read_set_of(SetOrder::Sort).value();
    // The encodings already differ in their second byte, 01 against 02, so it does not matter that
    // the contents byte FF is larger than AA.
    EXPECT_EQ(base::hex_encode(sorted[0].encoding), "0401ff");
}

TEST(DerReader, StrictSetOfRefusesMembersOutOfOrder) {
    auto input = hex(unsorted_set);
    auto strict = Reader(input).read_set_of(SetOrder::Strict);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind(), Kind::NonCanonical);
    // The fault is placed at the member that sorts before its predecessor: INTEGER 1 at 5, after
    // INTEGER 2 at 2.
    EXPECT_EQ(strict.error().offset(), 5u);
    EXPECT_EQ(strict.error().description(), "ASN.1 SET not canonically encoded as DER");
    auto ordered = hex("31 06 020101 020102");
    EXPECT_EQ(Reader(ordered).read_set_of(SetOrder::Strict).value().size(), 2u);
}

TEST(DerReader, SetOfRefusesDuplicatesInEitherMode) {
    struct Case {
        const char* input;
        std::size_t offset;
    };
    // The offset is that of the later of the two equal members, so sorting must not lose track of
    // which one came second. In the last row each member takes 5 bytes, so they start at 2, 7 and
    // 12.
    const Case cases[] = {
        {"31 06 020101 020101", 5},                  // adjacent
        {"31 09 020101 020102 020101", 8},           // found only after sorting
        {"A0 0F 3003060100 3003060101 3003060100", 12},  // [0] IMPLICIT SET OF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto input = hex(c.input);
        for (auto order : {SetOrder::Sort, SetOrder::Strict}) {
            Reader r(input);
            // The last row starts with A0, which the plain overload would refuse as the wrong tag,
            // so the implicit tag is passed in.
            auto members = input[0] == 0x31 ? r.read_set_of(order) : r.read_set_of(Tag::context(0, true), order);
            ASSERT_FALSE(members.has_value());
            // In the two longer rows the repeated member is smaller than the one before it, so
            // strict mode fails for disorder before it can see the duplicate. In the first row the
            // equal members are neighbours, which is not disorder, so both modes report the
            // duplicate. The refusal itself has been asserted for every row by now.
            if (order == SetOrder::Strict && c.offset != 5) continue;  // strict stops at the disorder first
            EXPECT_EQ(members.error().kind(), Kind::SetOfDuplicate);
            EXPECT_EQ(members.error().description(), "SET OF contains duplicate");
            EXPECT_EQ(members.error().offset(), c.offset);
        }
    }
}

TEST(DerReader, OpenRefusesOnlyInputsBeyondTheLengthLimit) {
    base::Bytes small = hex("05 00");
    EXPECT_TRUE(Reader::open(small).has_value());
    // A view of 2^28 bytes over a real buffer: nothing is read, only the size is looked at.
    std::vector<std::uint8_t> big(max_length + 1);
    // max_length is 2^28 - 1, so one byte more is the smallest input refused. The buffer takes 256
    // MiB while this test runs.
    auto refused = Reader::open(big);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::IntegerOverflow);
    // The size of the whole input is at fault, not a place in it, so there is no offset, and the
    // text below ends without one.
    EXPECT_FALSE(refused.error().offset().has_value());
    EXPECT_EQ(refused.error().to_string(), "Decoding error: integer overflow");
}

TEST(DerReader, ValidateTreeWalksNestedElementsAndBoundsDepth) {
    // The string sits inside a SEQUENCE, a constructed [0] and a SET, so the walk has to enter
    // tagged elements as well as universal ones to reach it.
    EXPECT_TRUE(validate_tree(hex("30 08 A0 06 31 04 0C 02 C3A9")).has_value());
    auto bad = validate_tree(hex("30 08 A0 06 31 04 01 02 FFFF"));
    ASSERT_FALSE(bad.has_value());
    // Three headers of two bytes come before the BOOLEAN. Its two contents bytes are a length
    // fault, which is reported at its tag.
    EXPECT_EQ(bad.error().offset(), 6u);
    // Strings outside their character set pass when strings are not checked.
    auto printable_at = ascii("\x30\x05\x13\x03" "a@b");
    EXPECT_FALSE(validate_tree(printable_at).has_value());
    // The depth has to be spelled out, with its default value, to reach the argument after it.
    EXPECT_TRUE(validate_tree(printable_at, 64, false).has_value());

    // Starts empty, so the first pass gives 30 00 and ten passes give ten nested SEQUENCEs in 20
    // bytes, short enough for the one-byte lengths.
    base::Bytes deep;
    for (int i = 0; i < 10; ++i) deep = in_sequence(deep);
    // The innermost SEQUENCE counts as a level although it is empty: ten levels pass with a limit
    // of 10 and fail with 9.
    EXPECT_TRUE(validate_tree(deep, 10).has_value());
    auto too_deep = validate_tree(deep, 9);
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().kind(), Kind::RecursionLimit);
}

}  // namespace
}  // namespace drelm::core::der
