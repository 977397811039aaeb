/*
 * Pins down, through tables of input and expected text, how names and addresses are brought to one
 * form and which single error each bad input gets. The domain tables run through `expect_cases`,
 * which checks the value or the full refusal and then feeds each accepted form in again. The
 * address tables do the same in their own loops, and the last two tests cover the choice by type
 * and the Unicode helpers for lower-casing and trimming. The tests share no state, so they can run
 * in any order.
 */
#include "acme/engine/identifier_name.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/engine/unicode_text.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::engine {
namespace {

using base::testing::HasKind;
using base::testing::IsOkAndHolds;

// One row of a table. An accepted row leaves `detail` at its default; a refused row must leave
// `normalized` empty, because that emptiness is what `expect_cases` branches on.
struct NameCase {
    std::string name;
    std::string normalized;  // empty: refused with `detail`
    std::string detail = {};
};

// Counts copies of the piece, not bytes: 70 copies of "ü" make 140 bytes of UTF-8 but a label of
// 70 characters.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A name of exactly `length` bytes made of 63-letter labels and a shorter last one.
std::string name_of_length(std::size_t length) {
    // For 253 the loop adds three 64-byte pieces (63 letters and a dot) and stops at 192, since
    // 192 + 64 is not below 253; 61 "b" follow. For 254 it is 62, so the two names differ by one
    // letter and only the total length can decide between them.
    std::string out;
    while (out.size() + 64 < length) out += repeat("a", 63) + ".";
    // The strict "<" in the loop leaves at least one byte to fill here, so the name cannot end in
    // a dot and be refused for that instead of its length.
    return out + repeat("b", length - out.size());
}

// Runs each row through `validate_domain_name`. The kind is asserted before the error is read,
// because `error()` has a meaning only on a refusal; a failed assertion leaves this helper, so
// later rows of that table are not tried.
void expect_cases(const std::vector<NameCase>& cases) {
    for (const NameCase& c : cases) {
        // The rows share the same assertion lines, so the name in the trace is what tells a reader
        // which row failed.
        SCOPED_TRACE("name: " + c.name);
        const auto result = validate_domain_name(c.name);
        if (c.normalized.empty()) {
            ASSERT_THAT(result, HasKind(AcmeError::Kind::Malformed));
            EXPECT_EQ(result.error().detail(), c.detail);
            // The detail goes into the problem text unchanged, with the prefix of the Malformed
            // kind in front of it.
            EXPECT_EQ(result.error().to_string(), "Malformed request: " + c.detail);
        } else {
            EXPECT_THAT(result, IsOkAndHolds(c.normalized));
            // The form is a fixed point: a second pass changes nothing.
            EXPECT_THAT(validate_domain_name(c.normalized), IsOkAndHolds(c.normalized));
        }
    }
}

// Several rows break more than one rule on purpose: their expected text fixes which check comes
// first, so reordering the checks shows up here even when the same names are still refused.
TEST(ValidateDomainName, AsciiNamesAndEveryRefusalInItsOrder) {
    // Only one leading "*." is set aside. "*.com" is therefore judged as "com", one label, and
    // "*.*.example.com" keeps a "*" label that is refused. The 253-byte limit applies to the base
    // name alone, so "*." before a 253-byte name passes at 255 bytes. The row with a NUL byte
    // gives its lengths (7, and 35 + 3 = 38) because a plain literal would end at the NUL.
    expect_cases({
        {"Example.COM", "example.com"},
        {"*.Example.com", "*.example.com"},
        {"a-b.example.com", "a-b.example.com"},
        {"ab--c.example.com", "ab--c.example.com"},
        {"", "", "Empty domain name"},
        {"*.", "", "Empty domain name"},
        {"*.com", "", "Domain name must have at least two labels"},
        {"localhost", "", "Domain name must have at least two labels"},
        {"*", "", "Invalid character in domain label: *"},
        {"*.*.example.com", "", "Invalid character in domain label: *"},
        {"foo_bar.example.com", "", "Invalid character in domain label: foo_bar"},
        {"a b.example.com", "", "Invalid character in domain label: a b"},
        {"example.com.", "", "Domain name must not start or end with a dot"},
        {".example.com", "", "Domain name must not start or end with a dot"},
        {"*..example.com", "", "Domain name must not start or end with a dot"},
        {".", "", "Domain name must not start or end with a dot"},
        {"a..example.com", "", "Domain name must not contain consecutive dots"},
        {"-a.example.com", "", "Domain label must not start or end with a hyphen"},
        {"a-.example.com", "", "Domain label must not start or end with a hyphen"},
        {repeat("a", 63) + ".com", repeat("a", 63) + ".com"},
        {repeat("a", 64) + ".com", "", "Domain label exceeds 63 characters"},
        {name_of_length(253), name_of_length(253)},
        {name_of_length(254), "", "Domain name exceeds 253 characters"},
        {"*." + name_of_length(253), "*." + name_of_length(253)},
        // Length before dots, dots before labels, labels from the left.
        {name_of_length(253) + ".", "", "Domain name exceeds 253 characters"},
        {"a_b..c d.com", "", "Domain name must not contain consecutive dots"},
        {"a_b.c d.-x.com", "", "Invalid character in domain label: a_b"},
        {"-x.a_b.com", "", "Domain label must not start or end with a hyphen"},
        {repeat("a", 64) + ".a_b.com", "", "Domain label exceeds 63 characters"},
        {std::string("a\0b.com", 7), "", std::string("Invalid character in domain label: a\0b", 38)},
    });
}

// The wildcard prefix is recognised in the text as sent, before the mapping, so only an ASCII "*."
// counts; characters that merely map to "*" or "." end up as an ordinary, refused label.
TEST(ValidateDomainName, InternationalNamesBecomeLowerCaseALabels) {
    // Literals are split after some escapes because a hex escape takes every hex digit that
    // follows: "\x82example" would swallow the "e". A refusal by the mapping quotes the base name
    // without its "*.", as the "*.xn--zz.example" row shows. A lone soft hyphen is not an empty
    // input, so its message differs from that for "". In the last row the over-long label stands
    // second, and the bad character to its left is still the one reported.
    expect_cases({
        {"bücher.example", "xn--bcher-kva.example"},
        {"BÜCHER.Example", "xn--bcher-kva.example"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
        {"*.bücher.example", "*.xn--bcher-kva.example"},
        {"e\xcc\x81.example", "xn--9ca.example"},  // e + combining acute: composed first
        {"Faß.de", "xn--fa-hia.de"},              // non-transitional: ß stays
        {"\xce\xa3.example", "xn--4xa.example"},  // capital sigma
        // The other full stops are label separators, full-width letters are letters.
        {"a\xe3\x80\x82""example.com", "a.example.com"},        // U+3002 ideographic full stop
        {"a\xef\xbc\x8e""example\xef\xbd\xa1""com", "a.example.com"},  // U+FF0E, U+FF61
        {"\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85.com", "example.com"},
        {"\xef\xbc\xa2\xef\xbc\xa1\xef\xbc\xa4.example.com", "bad.example.com"},  // ＢＡＤ
        {"example.com\xe3\x80\x82", "", "Domain name must not start or end with a dot"},
        {"a\xe3\x80\x82\xe3\x80\x82""b.com", "", "Domain name must not contain consecutive dots"},
        // A full-width asterisk is no wildcard prefix: it maps to "*", a bad label.
        {"\xef\xbc\x8a.example.com", "", "Invalid character in domain label: *"},
        {"*\xe3\x80\x82""example.com", "", "Invalid character in domain label: *"},
        {"\xc2\xad", "", "Empty label in domain name"},  // a soft hyphen maps to nothing
        {"xn--zz.example", "", "Invalid internationalized domain name: xn--zz.example"},
        {"*.xn--zz.example", "", "Invalid internationalized domain name: xn--zz.example"},
        {"a\xe2\x80\x8d.example", "", "Invalid internationalized domain name: a\xe2\x80\x8d.example"},  // ZWJ
        {"\xe2\x92\x88.example", "", "Invalid internationalized domain name: \xe2\x92\x88.example"},  // ⒈
        {"\xff.example", "", "Invalid internationalized domain name: \xff.example"},
        {std::string("x\xc3\xbc\0.example", 12), "",
         std::string("Invalid internationalized domain name: x\xc3\xbc\0.example", 51)},
        // What libidn2 refuses for length or an edge hyphen reports like an ASCII label.
        {repeat("ü", 70) + ".example", "", "Domain label exceeds 63 characters"},
        {"-ü.example", "", "Domain label must not start or end with a hyphen"},
        {"a_b." + repeat("ü", 70) + ".example", "", "Invalid character in domain label: a_b"},
    });
}

// The accepted table holds pairs of input and canonical text, the refused one pairs of input and
// the trimmed value the message must quote.
TEST(NormalizeIpAddress, TrimsAndWritesTheCanonicalText) {
    // In "2001:db8:0:1:0:0:0:0" the lone zero field stays and the run of four becomes "::", since
    // the longest run is the one shortened. An IPv4-mapped address keeps its dotted tail and stays
    // IPv6 text.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"192.0.2.7", "192.0.2.7"},
        {" 192.0.2.7 ", "192.0.2.7"},
        {"\t\xc2\xa0""192.0.2.7\xe3\x80\x80\n", "192.0.2.7"},  // NBSP, ideographic space
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0::0:1", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:0", "2001:db8:0:1::"},
        {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // a single zero field is not shortened
        {"::FFFF:192.0.2.7", "::ffff:192.0.2.7"},
        {"::", "::"},
    };
    for (const auto& [value, normalized] : accepted) {
        EXPECT_THAT(normalize_ip_address(value), IsOkAndHolds(normalized)) << value;
        // The canonical text must come back unchanged, or an address normalised twice would no
        // longer equal itself.
        EXPECT_THAT(normalize_ip_address(normalized), IsOkAndHolds(normalized)) << value;
    }
    // Spellings that looser parsers take, such as a leading zero ("07"), a hexadecimal part or
    // three parts, are refused rather than guessed at. A trailing NUL is not white space: it
    // survives the trimming and makes the value bad, hence the explicit length of 10.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"[2001:db8::1]", "[2001:db8::1]"},
        {"192.0.2.7:80", "192.0.2.7:80"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"192.0.2.07", "192.0.2.07"},
        {"192.0.2", "192.0.2"},
        {"256.0.2.7", "256.0.2.7"},
        {"0x7f.0.0.1", "0x7f.0.0.1"},
        {" 192.0.2.7 x ", "192.0.2.7 x"},
        {"", ""},
        {std::string("192.0.2.7\0", 10), std::string("192.0.2.7\0", 10)},
        {"example.com", "example.com"},
    };
    for (const auto& [value, trimmed] : refused) {
        const auto result = normalize_ip_address(value);
        // Stops the test at the first value wrongly accepted, as the next line reads the error.
        ASSERT_THAT(result, HasKind(AcmeError::Kind::Malformed)) << value;
        EXPECT_EQ(result.error().detail(), "Invalid IP address: " + trimmed);
    }
}

// The same text "a..b" gets a domain error under "dns" and an address error under "ip", which
// shows that the type alone picks the parser and the text is not inspected to guess one.
TEST(NormalizeIdentifier, ChoosesTheFormByTheExactType) {
    EXPECT_THAT(normalize_identifier({"dns", "Shop.Example"}), IsOkAndHolds(state::Identifier{"dns", "shop.example"}));
    EXPECT_THAT(normalize_identifier({"ip", " 2001:DB8::1 "}), IsOkAndHolds(state::Identifier{"ip", "2001:db8::1"}));
    EXPECT_EQ(normalize_identifier({"dns", "a..b"}).error().detail(), "Domain name must not contain consecutive dots");
    EXPECT_EQ(normalize_identifier({"ip", "a..b"}).error().detail(), "Invalid IP address: a..b");
    // "example.com" would be valid as a "dns" value, so the refusal can only come from the type,
    // the empty one included.
    for (const std::string type : {"DNS", "Ip", "email", ""}) {
        const auto result = normalize_identifier({type, "example.com"});
        ASSERT_THAT(result, HasKind(AcmeError::Kind::Malformed));
        EXPECT_EQ(result.error().detail(), "Unsupported identifier type: " + type);
    }
}

// Both helpers must cope with text that is not valid UTF-8: a stray 0xFF byte passes through, and
// the letters beside it are still mapped.
TEST(UnicodeText, FullLowerCaseMappingAndWhiteSpaceTrimming) {
    EXPECT_EQ(lower_case_unicode("ÄÖÜ Example"), "äöü example");
    // The mapping can lengthen a text: two bytes become three here, so the result cannot be
    // written over the input in place.
    EXPECT_EQ(lower_case_unicode("\xc4\xb0"), "i\xcc\x87");            // İ: i and a combining dot
    // The sigma depends on its position: at the end of a word it becomes ς (U+03C2), not σ, so
    // mapping each code point alone would fail this line.
    EXPECT_EQ(lower_case_unicode("\xce\x9f\xce\x94\xce\x9f\xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");  // final ς
    EXPECT_EQ(lower_case_unicode("\xef\xbc\xa1"), "\xef\xbd\x81");    // Ａ → ａ, still full-width
    EXPECT_EQ(lower_case_unicode("\xff""ABC"), "\xff""abc");
    EXPECT_EQ(lower_case_unicode(""), "");

    // Trims an em space in front and a line separator, CR and LF behind, while the space inside "a
    // b" stays.
    EXPECT_EQ(trim_unicode_white_space("\xe2\x80\x83 a b\xe2\x80\xa8\r\n"), "a b");
    EXPECT_EQ(trim_unicode_white_space("\xe2\x80\x8b""a"), "\xe2\x80\x8b""a");  // ZWSP is no white space
    EXPECT_EQ(trim_unicode_white_space(" \xff "), "\xff");
    EXPECT_EQ(trim_unicode_white_space(" \t "), "");
}

}  // namespace
}  // namespace drelm::acme::engine
