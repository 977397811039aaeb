/*
 * Checks reading of signed requests from the received text to the endpoint's record, comparing
 * results and error texts whole, so that a changed word, column or offset fails a test.
 * Well-formed input comes from four constants that are joined into a flattened body and passed to
 * parse_jws. Cases that must fail are tables of input and expected text, walked in a loop that
 * names the current case in the failure output. The smaller functions for base64url, UTF-8, the
 * URL, the account id and the payload record are then called directly, without a JWS body around
 * them. The constants are not modified, so the tests may run in any order.
 */
#include "acme/engine/jws_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/engine/testing/jws_test_support.hpp"
#include "acme/state/problem.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::engine {
namespace {

using base::testing::IsErrWithText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using testing::b64;
using testing::flat_body;
using ::testing::Eq;
using namespace std::string_literals;

// A header in the kid form, without a jwk. The constants below are built from one another, so
// their order within this file matters: kHeader has to be initialized before kProtected encodes
// it.
const std::string kHeader = R"({"alg":"ES256","nonce":"n0","url":"https://ca.test/new-order","kid":"https://ca.test/acct/7"})";
const std::string kProtected = b64(kHeader);
const std::string kPayload = b64(R"({"identifiers":[]})");
const std::string kSignature = b64("signature bytes");

// One body that parse_jws must refuse. The text includes the "Invalid JWS: " prefix that to_string
// puts before the message; the name appears only in failure output.
struct RefusalCase {
    std::string name;
    std::string body;
    std::string text;  // the whole display text
};

// Covers the failures in three groups: the body is not the expected record, a member is not
// base64url, or the decoded header is not the expected record. In the last group line and column
// count within the decoded header, not within the body.
TEST(ParseJwsTest, RefusesMalformedBodiesWithTheReadersDescription) {
    // A column is the position of the last character the reader had consumed. A missing member is
    // noticed at the closing brace: `{"protected":"","payload":""}` has 29 characters, hence
    // column 29. A duplicate is noticed at the end of its second name, column 27. A number ends
    // only when the character after it is seen, so the `1` at column 14 is reported at 15, while
    // null is reported at its own last letter, column 30.
    const RefusalCase cases[] = {
        {"not json", "protected", "Invalid JWS: Invalid JWS JSON: syntax error while parsing value - invalid literal; last read: 'p' at line 1 column 1"},
        {"empty body", "", "Invalid JWS: Invalid JWS JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        {"missing member", R"({"protected":"","payload":""})", "Invalid JWS: Invalid JWS JSON: missing field `signature` at line 1 column 29"},
        {"duplicate member", R"({"protected":"","protected":"","payload":"","signature":""})", "Invalid JWS: Invalid JWS JSON: duplicate field `protected` at line 1 column 27"},
        {"text after the value", flat_body(kProtected, kPayload, kSignature) + " x", "Invalid JWS: Invalid JWS JSON: trailing characters at line 1 column " + std::to_string(flat_body(kProtected, kPayload, kSignature).size() + 2)},
        {"second document", flat_body(kProtected, kPayload, kSignature) + "{}", "Invalid JWS: Invalid JWS JSON: trailing characters at line 1 column " + std::to_string(flat_body(kProtected, kPayload, kSignature).size() + 1)},
        {"member not a string", R"({"protected":1,"payload":"","signature":""})", "Invalid JWS: Invalid JWS JSON: invalid type: integer `1`, expected a string at line 1 column 15"},
        {"null member", R"({"protected":"","payload":null,"signature":""})", "Invalid JWS: Invalid JWS JSON: invalid type: null, expected a string at line 1 column 30"},
        {"short array", R"(["",""])", "Invalid JWS: Invalid JWS JSON: invalid length 2, expected struct JwsFlat with 3 elements at line 1 column 7"},
        {"not a record", R"("eyJ9")", "Invalid JWS: Invalid JWS JSON: invalid type: string \"eyJ9\", expected struct JwsFlat at line 1 column 6"},
        {"padded protected", flat_body(b64("{}") + "==", kPayload, kSignature), "Invalid JWS: Invalid base64url: Invalid padding"},
        {"standard alphabet", flat_body("ab+/", kPayload, kSignature), "Invalid JWS: Invalid base64url: Invalid symbol 43, offset 2."},
        {"header not json", flat_body(b64("alg"), kPayload, kSignature), "Invalid JWS: Invalid protected header: syntax error while parsing value - invalid literal; last read: 'a' at line 1 column 1"},
        {"header without nonce", flat_body(b64(R"({"alg":"ES256","url":"u"})"), kPayload, kSignature), "Invalid JWS: Invalid protected header: missing field `nonce` at line 1 column 25"},
        {"header without url", flat_body(b64(R"({"alg":"ES256","nonce":"n"})"), kPayload, kSignature), "Invalid JWS: Invalid protected header: missing field `url` at line 1 column 27"},
        {"header without alg", flat_body(b64(R"({"nonce":"n","url":"u"})"), kPayload, kSignature), "Invalid JWS: Invalid protected header: missing field `alg` at line 1 column 23"},
        {"header with two algs", flat_body(b64(R"({"alg":"ES256","alg":"none","nonce":"n","url":"u"})"), kPayload, kSignature), "Invalid JWS: Invalid protected header: duplicate field `alg` at line 1 column 20"},
        {"kid not a string", flat_body(b64(R"({"alg":"ES256","nonce":"n","url":"u","kid":7})"), kPayload, kSignature), "Invalid JWS: Invalid protected header: invalid type: integer `7`, expected a string at line 1 column 45"},
        {"jwk member not a string", flat_body(b64(R"({"alg":"ES256","nonce":"n","url":"u","jwk":{"kty":"EC","x":1}})"), kPayload, kSignature), "Invalid JWS: Invalid protected header: invalid type: integer `1`, expected a string at line 1 column 61"},
        {"jwk member twice", flat_body(b64(R"({"alg":"ES256","nonce":"n","url":"u","jwk":{"kty":"EC","kty":"RSA"}})"), kPayload, kSignature), "Invalid JWS: Invalid protected header: duplicate field `kty` at line 1 column 60"},
        {"jwk without kty", flat_body(b64(R"({"alg":"ES256","nonce":"n","url":"u","jwk":{"crv":"P-256"}})"), kPayload, kSignature), "Invalid JWS: Invalid protected header: missing field `kty` at line 1 column 58"},
        {"header with text after it", flat_body(b64(R"({"alg":"ES256","nonce":"n","url":"u"} [])"), kPayload, kSignature), "Invalid JWS: Invalid protected header: trailing characters at line 1 column 39"},
        {"header not utf-8", flat_body(b64("{\"alg\":\"\xff\",\"nonce\":\"n\",\"url\":\"u\"}"), kPayload, kSignature), "Invalid JWS: Invalid protected header: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD' at line 1 column 9"},
        {"payload cut short", flat_body(kProtected, "A", kSignature), "Invalid JWS: Invalid base64url: Invalid input length: 1"},
        {"signature with spare bits", flat_body(kProtected, kPayload, "AR"), "Invalid JWS: Invalid base64url: Invalid last symbol 82, offset 1."},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_jws(c.body);
        // Stops the whole test, not just this case, because error() below may only be read from a
        // failed result.
        ASSERT_FALSE(parsed.has_value());
        // The kind is checked apart from the text because it is a separate value in the error, and
        // callers can branch on it.
        EXPECT_EQ(parsed.error().kind(), AcmeError::Kind::InvalidJws);
        EXPECT_EQ(parsed.error().to_string(), c.text);
    }
}

// The decoded header, payload and signature are compared with the plain texts, and the two
// base64url members with the very strings that went in. Signature checking joins those strings, so
// a parser that dropped or rebuilt them would break verification of good requests.
TEST(ParseJwsTest, KeepsTheMembersAsReceivedBesideTheDecodedValues) {
    const auto parsed = parse_jws(flat_body(kProtected, kPayload, kSignature));
    ASSERT_THAT(parsed, IsOk());
    // The jwk is empty because kHeader names its key by kid; parse_jws itself does not require
    // exactly one of the two.
    EXPECT_EQ(parsed->header, (JwsProtected{"ES256", "n0", "https://ca.test/new-order", std::nullopt, "https://ca.test/acct/7"}));
    EXPECT_EQ(base::as_text(parsed->payload), R"({"identifiers":[]})");
    EXPECT_EQ(base::as_text(parsed->signature), "signature bytes");
    EXPECT_EQ(parsed->protected_b64, kProtected);
    EXPECT_EQ(parsed->payload_b64, kPayload);
}

TEST(ParseJwsTest, AcceptsEveryFormTheReadingRulesAllow) {
    // Parses a body around the given header and returns either the header or the display text of
    // the error, so that a failed expectation prints the reason. Payload and signature are empty,
    // which parses, so the header alone decides the outcome.
    const auto header_of = [](std::string_view header) {
        auto parsed = parse_jws(flat_body(b64(header), "", ""));
        return parsed ? base::Result<JwsProtected, std::string>(parsed->header)
                      : base::Result<JwsProtected, std::string>(base::Err(parsed.error().to_string()));
    };
    // The array form of the body, unknown members, white space around the value.
    EXPECT_THAT(parse_jws(R"([")" + kProtected + R"(",")" + kPayload + R"(",")" + kSignature + R"("])"), IsOk());
    // The numeric kid sits inside "header", which is not a member of the body record, so its type
    // is not looked at. The white space here stands on both sides of the value, line breaks
    // included.
    EXPECT_THAT(parse_jws(" \n\t{\"header\":{\"kid\":1},\"protected\":\"" + kProtected +
                          "\",\"payload\":\"\",\"signature\":\"\",\"signatures\":[]}\r\n"),
                IsOk());
    // An empty payload is a POST-as-GET; nothing about alg, jwk or kid is checked here.
    const auto empty = parse_jws(flat_body(b64(R"({"alg":"none","nonce":"","url":""})"), "", ""));
    // Needed before the arrow operator is used on the result below.
    ASSERT_THAT(empty, IsOk());
    EXPECT_TRUE(empty->payload.empty());
    EXPECT_TRUE(empty->signature.empty());

    // The coordinates are placeholders: parsing keeps them as strings and does not decode them or
    // test the point, which is left to signature verification. The two empty members are the ones
    // an EC key does not use.
    const Jwk ec_key{"EC", "P-256", "xx", "yy", std::nullopt, std::nullopt};
    // Inside the jwk, "use" and "kid" are unknown members and vanish from the result. The outer
    // "kid" is null, which an optional member reads the same as being absent.
    EXPECT_THAT(header_of(R"({"alg":"ES256","nonce":"n","url":"u","jwk":{"kty":"EC","crv":"P-256","x":"xx","y":"yy","use":"sig","kid":"k"},"kid":null})"),
                IsOkAndHolds(JwsProtected{"ES256", "n", "u", ec_key, std::nullopt}));
    // The header and the key in it as arrays of their members in declared order.
    EXPECT_THAT(header_of(R"(["ES256","n","u",["EC","P-256","xx","yy",null,null],"k"])"),
                IsOkAndHolds(JwsProtected{"ES256", "n", "u", ec_key, "k"}));
    // A null jwk also reads as absent, so this header ends up with neither a key nor an account
    // URL and still parses.
    EXPECT_THAT(header_of(R"({"alg":"RS256","nonce":"n","url":"u","jwk":null,"crit":["b64"]})"),
                IsOkAndHolds(JwsProtected{"RS256", "n", "u", std::nullopt, std::nullopt}));
}

TEST(ParseJwsTest, IllFormedUtf8InTheBodyBecomesAReplacementCharacter) {
    // The front reads the body bytes as text first; a replacement character in a member is then
    // no base64url symbol.
    const std::string body = R"({"protected":"eyJ)" "\xff" R"(","payload":"","signature":""})";
    // This conversion has to come before parse_jws, which takes text. The single byte FF grows to
    // the three bytes EF BF BD, so offsets after it refer to the converted text.
    const std::string text = request_body_text(base::as_bytes(body));
    EXPECT_EQ(text, R"({"protected":"eyJ)" "\xEF\xBF\xBD" R"(","payload":"","signature":""})");
    // The three symbols `eyJ` take offsets 0 to 2. The first byte of the replacement character, EF
    // or 239, is therefore the fault at offset 3.
    EXPECT_THAT(parse_jws(text), IsErrWithText(Eq("Invalid JWS: Invalid base64url: Invalid symbol 239, offset 3.")));
}

// Reader descriptions quote what they read; a quoted ill-formed byte would leave the problem
// document without a JSON form, so it comes back as U+FFFD.
TEST(ParseJwsTest, DescriptionsOfIllFormedBytesStayWritableAsJson) {
    // The bad byte sits inside a string value here; the second error below has it as the whole
    // header, and the third has it where a payload value should begin. Together they cover both
    // places where descriptions are made quotable.
    const std::string bad_header = "{\"alg\":\"ES256\xff\"}";
    // Filled by hand, since read_jws_payload looks only at the decoded payload and needs neither
    // header nor signature.
    ParsedJws bad_payload;
    bad_payload.payload = base::to_bytes("{\"type\":\xff}");
    const AcmeError errors[] = {
        parse_jws(flat_body(b64(bad_header), "", "")).error(),
        parse_jws(flat_body(b64("\xff"), "", "")).error(),
        read_jws_payload<state::Identifier>(bad_payload, state::read_identifier).error(),
    };
    for (const AcmeError& error : errors) {
        SCOPED_TRACE(error.to_string());
        EXPECT_NO_THROW((void)problem_document(error).dump());
        // Shows that the description really quoted the bad byte. Without this, a text that quoted
        // nothing would pass the dump check and prove nothing about the replacement.
        EXPECT_THAT(error.to_string(), ::testing::HasSubstr("\xEF\xBF\xBD"));
    }
}

// Covers what the decoder accepts and the precedence of its faults when text is padded, cut short
// or holds a foreign symbol.
TEST(B64urlDecodeTest, DecodesOnlyUnpaddedUrlSafeText) {
    struct Case {
        std::string_view text;
        std::string result;  // hex of the bytes, or the whole error text
    };
    // `_-8` has the values 63, 62 and 60, which give the bytes FF and EF with two zero bits spare.
    // `AQ` leaves four spare zero bits and decodes to 01, but `AR` sets one of them, so its last
    // symbol, 82, is refused. Five symbols leave one over after a group of four, and six bits make
    // no byte. An "=" with a symbol after it, as in `ab=c`, is reported as symbol 61 instead of as
    // padding.
    const Case cases[] = {
        {"", ""},
        {"AQAB", "010001"},
        {"AQ", "01"},
        {"_-8", "ffef"},
        {"AQ==", "Invalid JWS: Invalid base64url: Invalid padding"},
        {"AQA=", "Invalid JWS: Invalid base64url: Invalid padding"},
        {"ab=c", "Invalid JWS: Invalid base64url: Invalid symbol 61, offset 2."},
        {"A", "Invalid JWS: Invalid base64url: Invalid input length: 1"},
        {"AQABA", "Invalid JWS: Invalid base64url: Invalid input length: 5"},
        {"AR", "Invalid JWS: Invalid base64url: Invalid last symbol 82, offset 1."},
        {"AQF", "Invalid JWS: Invalid base64url: Invalid last symbol 70, offset 2."},
        {"A+B", "Invalid JWS: Invalid base64url: Invalid symbol 43, offset 1."},
        {"AQ/B", "Invalid JWS: Invalid base64url: Invalid symbol 47, offset 2."},
        {"AQ B", "Invalid JWS: Invalid base64url: Invalid symbol 32, offset 2."},
        {"AQAB\n", "Invalid JWS: Invalid base64url: Invalid symbol 10, offset 4."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = b64url_decode(c.text);
        // One string comparison serves both outcomes: hex digits for decoded bytes, or the error
        // text, so a case that succeeds or fails unexpectedly shows what came back instead.
        EXPECT_EQ(decoded ? base::hex_encode(*decoded) : decoded.error().to_string(), c.result);
    }
}

TEST(JwsPayloadToStringTest, RequiresWellFormedUtf8) {
    // An empty payload is valid text here; it is read_jws_payload that refuses it.
    EXPECT_THAT(jws_payload_to_string({}), IsOkAndHolds(std::string()));
    EXPECT_THAT(jws_payload_to_string(base::as_bytes("{\"a\":\"\xC3\xA9\"}")), IsOkAndHolds(std::string("{\"a\":\"\xC3\xA9\"}")));
    // C3 announces a two-byte sequence, but "(" is no continuation byte. The ill-formed part is
    // thus the one byte at index 1, just after the brace.
    EXPECT_THAT(jws_payload_to_string(base::as_bytes("{\xC3(")),
                IsErrWithText(Eq("Invalid JWS: Invalid UTF-8 payload: invalid utf-8 sequence of 1 bytes from index 1")));
    // E2 82 is a correct beginning of a three-byte sequence that the end of the text cuts off, so
    // the wording is "incomplete" and the index, 2, is where the sequence starts.
    EXPECT_THAT(jws_payload_to_string(base::as_bytes("{}\xE2\x82")),
                IsErrWithText(Eq("Invalid JWS: Invalid UTF-8 payload: incomplete utf-8 byte sequence from index 2")));
}

TEST(CheckJwsUrlTest, RequiresTheSameBytesAndNeverEchoesTheReceivedUrl) {
    const std::string expected = "https://ca.test/new-order";
    EXPECT_THAT(check_jws_url(expected, expected), IsOk());
    // The candidates differ by a trailing slash, letter case in the host, one missing letter, a
    // trailing NUL and by being empty. The `s` suffix matters for the NUL: a string built from a
    // plain literal would end before it and equal the expected URL.
    for (const std::string& received : {"https://ca.test/new-order/"s, "https://CA.test/new-order"s, "https://ca.test/new-orde"s,
                                       "https://ca.test/new-order\0"s, ""s}) {
        SCOPED_TRACE(received);
        const auto checked = check_jws_url(received, expected);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind(), AcmeError::Kind::Unauthorized);
        // The text is identical for all five candidates, which shows that nothing of the received
        // URL gets into it.
        EXPECT_EQ(checked.error().to_string(), "Unauthorized: JWS url mismatch: expected https://ca.test/new-order");
    }
}

// The function splits text and does not test that the kid is a URL: a bare id comes back whole,
// and a kid ending in a slash gives an empty id, which callers have to expect.
TEST(AccountIdFromKidTest, TakesThePartAfterTheLastSlash) {
    EXPECT_EQ(account_id_from_kid("https://ca.test/acct/0b6c-4f"), "0b6c-4f");
    EXPECT_EQ(account_id_from_kid("https://ca.test/acme/acct/x/y"), "y");
    EXPECT_EQ(account_id_from_kid("0b6c-4f"), "0b6c-4f");
    EXPECT_EQ(account_id_from_kid("https://ca.test/acct/"), "");
    EXPECT_EQ(account_id_from_kid(""), "");
}

TEST(ReadJwsPayloadTest, ReadsTheEndpointsRecordUnderTheRequestRules) {
    // Wraps the text as the payload of an otherwise empty ParsedJws. Identifier serves as the
    // sample record because it has just two required strings, type and value.
    const auto payload = [](std::string_view text) {
        ParsedJws jws;
        jws.payload = base::to_bytes(text);
        return read_jws_payload<state::Identifier>(jws, state::read_identifier);
    };
    EXPECT_THAT(payload(R"({"type":"dns","value":"a.test","extra":1})"), IsOkAndHolds(state::Identifier{"dns", "a.test"}));
    EXPECT_THAT(payload(R"(["dns","a.test"])"), IsOkAndHolds(state::Identifier{"dns", "a.test"}));
    // Refused before the JSON reader runs, so the message carries no line or column.
    EXPECT_THAT(payload(""), IsErrWithText(Eq("Invalid JWS: Empty payload")));
    // The second "value" ends at column 33, where the repeat is noticed; neither of the two values
    // is preferred.
    EXPECT_THAT(payload(R"({"type":"dns","value":"a","value":"b"})"),
                IsErrWithText(Eq("Invalid JWS: Invalid JSON payload: duplicate field `value` at line 1 column 33")));
    EXPECT_THAT(payload(R"({"type":"dns"})"),
                IsErrWithText(Eq("Invalid JWS: Invalid JSON payload: missing field `value` at line 1 column 14")));
    // The record is complete at column 26, so the comma at column 27 is already text after the
    // value.
    EXPECT_THAT(payload(R"({"type":"dns","value":"a"},)"),
                IsErrWithText(Eq("Invalid JWS: Invalid JSON payload: trailing characters at line 1 column 27")));
    EXPECT_THAT(payload(R"({"type":"dns","value":true})"),
                IsErrWithText(Eq("Invalid JWS: Invalid JSON payload: invalid type: boolean `true`, expected a string at line 1 column 26")));
}

}  // namespace
}  // namespace drelm::acme::engine
