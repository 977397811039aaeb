/*
 * Checks signature verification from outside: requests are signed, parsed, altered in one place
 * and verified again, and the exact outcome is compared. Function-local keys are generated once
 * and shared by the tests, while small helpers return altered copies of a parsed request or key,
 * so a case cannot disturb the next. Tables of keys and signatures then run through the verifier,
 * with the outcome folded into a string that tells success, failed verification and refusal apart.
 * Rows with two faults at once pin the order of the checks. The last suite feeds in requests
 * signed by josepy, so that agreement does not rest on the test's own signer alone.
 */
#include "acme/engine/jws_signature.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "acme/engine/testing/jws_test_support.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::engine {
namespace {

using base::testing::IsErrWithText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using testing::b64;
using testing::TestKey;
using ::testing::Eq;

// Generated on the first call and kept for the life of the process, so the tests share one key and
// RSA generation is not repeated. The returned reference has a stable address, which
// EcSignaturesMustBeRawScalarsInRange relies on when it compares key pointers.
const TestKey& es256_key() {
    static const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    return key;
}
const TestKey& es384_key() {
    static const TestKey key = TestKey::generate(JwsAlgorithm::ES384);
    return key;
}
const TestKey& rs256_key() {
    static const TestKey key = TestKey::generate(JwsAlgorithm::RS256);
    return key;
}

// A request signed by `key` (or with `signature` in place of its own).
ParsedJws signed_request(const TestKey& key, std::string_view payload = R"({"termsOfServiceAgreed":true})") {
    // The alg comes from the signing key, so header and signature agree until with_alg separates
    // them. The verifying key is passed as an argument by the tests and is not looked up from this
    // header.
    nlohmann::ordered_json header{{"alg", key.alg()}, {"nonce", "n0"}, {"url", "https://ca.test/new-acct"}};
    auto parsed = parse_jws(key.body(header, payload));
    // Thrown rather than asserted because the fatal ASSERT macros need a function returning void;
    // googletest reports the exception as a failure of the running test.
    if (!parsed) throw std::runtime_error(parsed.error().to_string());
    return std::move(parsed).value();
}

// Takes the request by value, so the caller's copy stays intact and one signed request can serve
// many cases. The encoded header and payload are untouched, which leaves the signing input as it
// was.
ParsedJws with_signature(ParsedJws jws, base::Bytes signature) {
    jws.signature = std::move(signature);
    return jws;
}
// Changes only the parsed alg, not protected_b64. The signed text still names the original
// algorithm, so a signature that verified before still does when the same name is put back, as the
// "valid" rows of the key tables need.
ParsedJws with_alg(ParsedJws jws, std::string alg) {
    jws.header.alg = std::move(alg);
    return jws;
}

// Folds the three outcomes into one string so that a table row can hold any of them. A refusal
// becomes its whole text, which keeps it distinct from "invalid", the result for usable input that
// does not verify.
std::string verdict(const AcmeResult<bool>& result) {
    if (!result) return result.error().to_string();
    return *result ? "valid" : "invalid";
}

// The group order n as big-endian bytes, the first value too large for r or s. BN_num_bytes drops
// leading zeros, but both orders used here start with a 0xFF byte, so the results have the full
// scalar widths of 32 and 48 bytes.
base::Bytes curve_order(int nid) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
    // The order belongs to the group, so it must be copied out before EC_GROUP_free.
    const BIGNUM* order = EC_GROUP_get0_order(group);
    base::Bytes out(static_cast<std::size_t>(BN_num_bytes(order)));
    BN_bn2bin(order, out.data());
    EC_GROUP_free(group);
    return out;
}

// big-endian value - 1 (value > 0).
base::Bytes minus_one(base::Bytes value) {
    // Walks from the least significant byte and borrows: the post-decrement yields the old byte,
    // and an old value of 0 has wrapped to 0xFF, so the loop carries on. For example 01 00 becomes
    // 00 FF. The length is kept, even when the top byte drops to zero, so the result still fits a
    // fixed-width scalar.
    for (auto it = value.rbegin(); it != value.rend(); ++it) {
        if ((*it)-- != 0) break;
    }
    return value;
}

// Joins r and s, or puts zero bytes in front of a number. The result owns its bytes, so the views
// may refer to temporaries of the calling expression.
base::Bytes concat(base::ByteView a, base::ByteView b) {
    base::Bytes out(a.begin(), a.end());
    base::append(out, b);
    return out;
}

TEST(VerifyJwsSignatureTest, SignaturesOfOpenSslKeysVerify) {
    for (const TestKey* key : {&es256_key(), &es384_key(), &rs256_key()}) {
        SCOPED_TRACE(key->alg());
        const ParsedJws jws = signed_request(*key);
        EXPECT_THAT(verify_jws_signature(jws, key->jwk()), IsOkAndHolds(true));
        EXPECT_THAT(require_valid_signature(jws, key->jwk()), IsOk());
        // An empty payload (POST-as-GET) is signed over "protected." alone.
        EXPECT_THAT(verify_jws_signature(signed_request(*key, ""), key->jwk()), IsOkAndHolds(true));
    }
    // 4096 bits is the largest modulus accepted; the RSA key table shows 4097 being refused.
    const TestKey rsa4096 = TestKey::generate(JwsAlgorithm::RS256, 4096);
    EXPECT_THAT(verify_jws_signature(signed_request(rsa4096), rsa4096.jwk()), IsOkAndHolds(true));
}

TEST(VerifyJwsSignatureTest, WellFormedSignaturesThatDoNotVerifyAreFalse) {
    for (const TestKey* key : {&es256_key(), &es384_key(), &rs256_key()}) {
        SCOPED_TRACE(key->alg());
        const ParsedJws good = signed_request(*key);

        // payload_b64 is half of the signing input, so replacing it alone is enough to break the
        // signature.
        ParsedJws other_payload = good;
        other_payload.payload_b64 = b64(R"({"termsOfServiceAgreed":false})");
        EXPECT_THAT(verify_jws_signature(other_payload, key->jwk()), IsOkAndHolds(false));

        // The signing input is the members as received, never a re-encoding of what they decode to.
        ParsedJws decoded_changed = good;
        decoded_changed.payload = base::to_bytes("{}");
        EXPECT_THAT(verify_jws_signature(decoded_changed, key->jwk()), IsOkAndHolds(true));

        // Flipping the lowest bit of the last byte moves an ECDSA s by just one, so it stays in
        // range apart from a negligible chance. The result is then a failed verification and not a
        // format error.
        base::Bytes flipped = good.signature;
        flipped.back() ^= 0x01;
        EXPECT_THAT(verify_jws_signature(with_signature(good, flipped), key->jwk()), IsOkAndHolds(false));

        // Made for the same algorithm, so the key passes the type and curve checks and only the
        // signature itself can fail.
        const TestKey stranger = TestKey::generate(key->algorithm());
        EXPECT_THAT(verify_jws_signature(good, stranger.jwk()), IsOkAndHolds(false));

        EXPECT_THAT(require_valid_signature(other_payload, key->jwk()),
                    IsErrWithText(Eq("Invalid JWS: JWS signature verification failed")));
    }
    // RSA: any signature length or value is only a failed verification.
    const ParsedJws rsa = signed_request(rs256_key());
    // The lengths sit on and around 256 bytes, the signature size of a 2048-bit modulus. At that
    // size the 0xFF row is a number no smaller than the modulus, and it too must end in false.
    // This differs from EC, where a wrong length or an out-of-range scalar is an error.
    for (const base::Bytes& signature : {base::Bytes{}, base::Bytes(255, 0x01), base::Bytes(257, 0x01),
                                         base::Bytes(256, 0xFF), base::Bytes(256, 0x00)}) {
        SCOPED_TRACE(signature.size());
        EXPECT_THAT(verify_jws_signature(with_signature(rsa, signature), rs256_key().jwk()), IsOkAndHolds(false));
    }
}

TEST(VerifyJwsSignatureTest, AcceptsExactlyThreeAlgorithms) {
    const ParsedJws jws = signed_request(es256_key());
    // Covers wrong case, a trailing space, the empty name and real algorithms outside the accepted
    // set. The name is expected back unaltered in the error, so "ES256 " keeps its space.
    for (const std::string alg : {"es256", "Es256", "ES256 ", "none", "", "HS256", "PS256", "EdDSA", "ES512", "RS384"}) {
        SCOPED_TRACE(alg);
        // This local hides the verdict() helper for the rest of the loop body.
        const auto verdict = verify_jws_signature(with_alg(jws, alg), es256_key().jwk());
        EXPECT_THAT(verdict, IsErrWithText(Eq("Bad signature algorithm: Unsupported algorithm: " + alg)));
        // Fatal, because error() is read next and may only be called on a result without a value.
        ASSERT_FALSE(verdict.has_value());
        const auto document = problem_document(verdict.error());
        EXPECT_EQ(document["type"], "urn:ietf:params:acme:error:badSignatureAlgorithm");
        EXPECT_EQ(document["status"], 400);
        // Array order counts in this comparison, so reordering kAcceptedJwsAlgorithms would show
        // up here.
        EXPECT_EQ(document["algorithms"], nlohmann::ordered_json::parse(R"(["ES256","ES384","RS256"])"));
    }
    EXPECT_EQ(jws_algorithm_from_name("ES384"), JwsAlgorithm::ES384);
    EXPECT_EQ(jws_algorithm_from_name("rs256"), std::nullopt);
}

// One row of a key table. The alg replaces the one in the parsed header, so a single signed
// request can be tried as any algorithm under any key.
struct KeyCase {
    std::string name;
    std::string alg;
    Jwk key;
    std::string verdict;  // "valid", "invalid" or the whole error text
};

void expect_verdicts(const ParsedJws& jws, std::span<const KeyCase> cases) {
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Non-fatal, so one failing row does not hide the rows after it; the trace carries the
        // row's name.
        EXPECT_EQ(verdict(verify_jws_signature(with_alg(jws, c.alg), c.key)), c.verdict);
    }
}

TEST(VerifyJwsSignatureTest, EcKeysAreCheckedInOrder) {
    const Jwk p256 = es256_key().jwk();
    const Jwk p384 = es384_key().jwk();
    // Applies a change to a copy of the key and returns it, so p256 and p384 stay usable for later
    // rows.
    const auto edit = [](Jwk key, auto change) {
        change(key);
        return key;
    };
    // Raw coordinates, needed to build encodings that are one byte too short or too long. The key
    // was just generated, so the decoded values are taken without a check.
    const base::Bytes x = *b64url_decode(*p256.x);
    const base::Bytes y = *b64url_decode(*p256.y);
    // For a given x the curve has only the two values y and p - y, so a y that is off by one
    // misses the curve apart from a negligible chance. Its length stays right, which leaves the
    // curve equation as the reason for refusal.
    base::Bytes off_curve_y = y;
    off_curve_y.back() ^= 0x01;

    // Rows with two faults show the order: the curve comes before x, a missing x before y is
    // decoded, and a malformed x before a missing y. Coordinates must have the exact width of the
    // curve: a 33-byte x is refused although its extra leading zero does not change the number,
    // unlike an RSA modulus. RSA members on an EC key are not even decoded, as the undecodable e
    // in the last row shows.
    const KeyCase cases[] = {
        {"the key", "ES256", p256, "valid"},
        {"RSA key", "ES256", rs256_key().jwk(), "Invalid JWS: Expected EC key for ES256"},
        {"lower-case kty", "ES256", edit(p256, [](Jwk& k) { k.kty = "ec"; }), "Invalid JWS: Expected EC key for ES256"},
        {"P-384 key", "ES256", p384, "Invalid JWS: Expected P-256 curve, got P-384"},
        {"P-256 key for ES384", "ES384", p256, "Invalid JWS: Expected P-384 curve, got P-256"},
        {"RSA key for ES384", "ES384", rs256_key().jwk(), "Invalid JWS: Expected EC key for ES384"},
        {"no curve", "ES256", edit(p256, [](Jwk& k) { k.crv.reset(); }), "Invalid JWS: Missing curve"},
        {"no curve, no x", "ES256", edit(p256, [](Jwk& k) { k.crv.reset(); k.x.reset(); }), "Invalid JWS: Missing curve"},
        {"secp256r1", "ES256", edit(p256, [](Jwk& k) { k.crv = "secp256r1"; }), "Invalid JWS: Expected P-256 curve, got secp256r1"},
        {"no x", "ES256", edit(p256, [](Jwk& k) { k.x.reset(); }), "Invalid JWS: Missing x coordinate"},
        {"no x, bad y", "ES256", edit(p256, [](Jwk& k) { k.x.reset(); k.y = "!"; }), "Invalid JWS: Missing x coordinate"},
        {"padded x", "ES256", edit(p256, [](Jwk& k) { *k.x += "="; }), "Invalid JWS: Invalid base64url: Invalid padding"},
        {"bad x, no y", "ES256", edit(p256, [](Jwk& k) { k.x = "A"; k.y.reset(); }), "Invalid JWS: Invalid base64url: Invalid input length: 1"},
        {"no y", "ES256", edit(p256, [](Jwk& k) { k.y.reset(); }), "Invalid JWS: Missing y coordinate"},
        {"31-byte x", "ES256", edit(p256, [&](Jwk& k) { k.x = b64(base::ByteView(x).subspan(1)); }), "Invalid JWS: Invalid P-256 public key"},
        {"33-byte x", "ES256", edit(p256, [&](Jwk& k) { k.x = b64(concat(base::Bytes{0}, x)); }), "Invalid JWS: Invalid P-256 public key"},
        {"33-byte y", "ES256", edit(p256, [&](Jwk& k) { k.y = b64(concat(base::Bytes{0}, y)); }), "Invalid JWS: Invalid P-256 public key"},
        {"point off the curve", "ES256", edit(p256, [&](Jwk& k) { k.y = b64(off_curve_y); }), "Invalid JWS: Invalid P-256 public key"},
        {"zero point", "ES256", edit(p256, [&](Jwk& k) { k.x = k.y = b64(base::Bytes(32, 0)); }), "Invalid JWS: Invalid P-256 public key"},
        {"P-256 coordinates on P-384", "ES384", edit(p384, [&](Jwk& k) { k.x = *p256.x; k.y = *p256.y; }), "Invalid JWS: Invalid P-384 public key"},
        {"extra members ignored", "ES256", edit(p256, [](Jwk& k) { k.n = "AQAB"; k.e = "!"; }), "valid"},
    };
    // One ES256 request serves all rows. Its 64-byte signature has the wrong length for ES384, so
    // the ES384 rows also show that the key is refused before the signature is measured.
    expect_verdicts(signed_request(es256_key()), cases);
}

TEST(VerifyJwsSignatureTest, EcSignaturesMustBeRawScalarsInRange) {
    struct Case {
        const TestKey* key;
        std::string name;
        base::Bytes signature;
        std::string verdict;
    };
    const ParsedJws es256 = signed_request(es256_key());
    const ParsedJws es384 = signed_request(es384_key());
    // The same text the request's signature covers, so the DER signature made from it is genuine
    // and is refused for its encoding alone.
    const std::string input = es256.protected_b64 + "." + es256.payload_b64;
    // DER signatures vary in length, since their integers are stored without fixed padding. The
    // expected message is therefore built from der.size() instead of a constant.
    const base::Bytes der = es256_key().openssl_sign(input);
    const base::Bytes n256 = curve_order(NID_X9_62_prime256v1);
    const base::Bytes n384 = curve_order(NID_secp384r1);
    const base::Bytes one256 = concat(base::Bytes(31, 0), base::Bytes{1});
    // Views into es256.signature, which holds r in its first 32 bytes and s in its last 32; es256
    // must outlive them. Pairing a genuine half with a bad one isolates the fault to a single
    // scalar.
    const base::ByteView r256 = base::ByteView(es256.signature).first(32);
    const base::ByteView s256 = base::ByteView(es256.signature).last(32);

    // The accepted range for r and s is 1 to n - 1, and both ends are tried. Zero and n give the
    // format error, while 1 and n - 1 go on to verification and come back "invalid". The length is
    // checked before the range: 96 bytes under ES256 are reported as a length error.
    const Case cases[] = {
        {&es256_key(), "DER form", der,
         "Invalid JWS: Invalid ES256 signature length: expected 64, got " + std::to_string(der.size())},
        {&es256_key(), "empty", {}, "Invalid JWS: Invalid ES256 signature length: expected 64, got 0"},
        {&es256_key(), "P-384 length", base::Bytes(96, 1), "Invalid JWS: Invalid ES256 signature length: expected 64, got 96"},
        {&es384_key(), "P-256 length", base::Bytes(64, 1), "Invalid JWS: Invalid ES384 signature length: expected 96, got 64"},
        {&es256_key(), "r = 0", concat(base::Bytes(32, 0), s256), "Invalid JWS: Invalid ES256 signature format: signature error"},
        {&es256_key(), "s = 0", concat(r256, base::Bytes(32, 0)), "Invalid JWS: Invalid ES256 signature format: signature error"},
        {&es256_key(), "r = n", concat(n256, s256), "Invalid JWS: Invalid ES256 signature format: signature error"},
        {&es256_key(), "s = n", concat(r256, n256), "Invalid JWS: Invalid ES256 signature format: signature error"},
        {&es256_key(), "s above n", concat(r256, base::Bytes(32, 0xFF)), "Invalid JWS: Invalid ES256 signature format: signature error"},
        {&es256_key(), "r = n - 1, s = 1", concat(minus_one(n256), one256), "invalid"},
        {&es256_key(), "r = s = 1", concat(one256, one256), "invalid"},
        {&es384_key(), "ES384 r = n", concat(n384, base::ByteView(es384.signature).last(48)), "Invalid JWS: Invalid ES384 signature format: signature error"},
        {&es384_key(), "ES384 s = n - 1", concat(base::ByteView(es384.signature).first(48), minus_one(n384)), "invalid"},
        {&es384_key(), "ES384 zero", base::Bytes(96, 0), "Invalid JWS: Invalid ES384 signature format: signature error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing addresses works because the key accessors return the same static object on
        // each call.
        const ParsedJws& base_request = c.key == &es256_key() ? es256 : es384;
        EXPECT_EQ(verdict(verify_jws_signature(with_signature(base_request, c.signature), c.key->jwk())), c.verdict);
    }
}

// An RSA key from its modulus and exponent bytes as the JWK carries them.
Jwk rsa_jwk(base::ByteView n, base::ByteView e) { return Jwk{"RSA", std::nullopt, std::nullopt, std::nullopt, b64(n), b64(e)}; }

// An odd modulus of exactly `bits` bits (top and bottom bits set), as bytes.
base::Bytes modulus_of_bits(std::size_t bits) {
    // Rounds up to whole bytes, so 2041 bits take 256 bytes and 2040 bits take 255. The filler has
    // no known factors, so no signature can be made for such a modulus: a row using it expects
    // "invalid", which means the key itself was accepted.
    base::Bytes n((bits + 7) / 8, 0x5A);
    // Keeps only the bits of the top byte that belong to the number. For 2041 bits the shift is 7
    // and the byte becomes 0x01; for 2040 bits the outer remainder turns a shift of 8 into 0, so
    // the byte stays 0xFF and is not cleared.
    n.front() = static_cast<std::uint8_t>(0xFF >> ((8 - bits % 8) % 8));
    n.front() |= static_cast<std::uint8_t>(1u << ((bits - 1) % 8));
    n.back() |= 0x01;
    return n;
}

// Shortest big-endian form: 65537 becomes 01 00 01. Zero gives no bytes at all, which is why the
// "e = 0" row spells out its single zero byte.
base::Bytes be(std::uint64_t value) {
    base::Bytes out;
    for (; value != 0; value >>= 8) out.insert(out.begin(), static_cast<std::uint8_t>(value));
    return out;
}

TEST(VerifyJwsSignatureTest, RsaKeysAreCheckedInOrder) {
    const Jwk real = rs256_key().jwk();
    const base::Bytes n = *b64url_decode(*real.n);
    const base::Bytes n2048 = modulus_of_bits(2048);
    const base::Bytes f4 = be(65537);
    // Differs from n2048 in the lowest bit only, so its size cannot be the cause of a refusal.
    base::Bytes even = n2048;
    even.back() &= 0xFE;
    const auto without_e = [](Jwk key) {
        key.e.reset();
        return key;
    };
    const auto without_n = [](Jwk key) {
        key.n.reset();
        return key;
    };
    // Refusals of the number pair itself carry this prefix; the 2048-bit minimum has its own text
    // without it.
    const std::string prefix = "Invalid JWS: Invalid RSA public key: ";

    // Rows with two faults show the order. An exponent over 64 bits is refused before an even
    // modulus, an even or oversized modulus before a small or even exponent, and the exponent's
    // range before the minimum key size. Exponents from 3 to 2^33 - 1 pass if odd. Width is judged
    // by value: 12 leading zeros on e do no harm. At the lower limit, 2041 bits fill 256 bytes and
    // pass, while 2040 bits fill 255 and do not.
    const KeyCase cases[] = {
        {"the key", "RS256", real, "valid"},
        {"EC key", "RS256", es256_key().jwk(), "Invalid JWS: Expected RSA key for RS256"},
        {"no n", "RS256", without_n(real), "Invalid JWS: Missing RSA modulus (n)"},
        {"no n, no e", "RS256", without_e(without_n(real)), "Invalid JWS: Missing RSA modulus (n)"},
        {"no e", "RS256", without_e(real), "Invalid JWS: Missing RSA exponent (e)"},
        {"bad n, no e", "RS256", without_e(Jwk{"RSA", {}, {}, {}, "AQAB=", {}}), "Invalid JWS: Invalid base64url: Invalid padding"},
        {"bad e", "RS256", Jwk{"RSA", {}, {}, {}, *real.n, "AQ+B"}, "Invalid JWS: Invalid base64url: Invalid symbol 43, offset 2."},
        // Leading zero bytes carry no weight.
        {"n with a leading zero", "RS256", rsa_jwk(concat(base::Bytes{0}, n), f4), "valid"},
        {"e with leading zeros", "RS256", rsa_jwk(n, concat(base::Bytes(12, 0), f4)), "valid"},
        {"e = 3", "RS256", rsa_jwk(n2048, be(3)), "invalid"},
        {"e = 2^33 - 1", "RS256", rsa_jwk(n2048, be((1ull << 33) - 1)), "invalid"},
        {"e = 1", "RS256", rsa_jwk(n2048, be(1)), prefix + "public exponent too small"},
        {"e = 2^33 + 1", "RS256", rsa_jwk(n2048, be((1ull << 33) + 1)), prefix + "public exponent too large"},
        {"e of 65 bits", "RS256", rsa_jwk(n2048, concat(base::Bytes{1}, be(0x8000000000000001ull))), prefix + "public exponent too large"},
        {"e = 2^64 - 1", "RS256", rsa_jwk(n2048, base::Bytes(8, 0xFF)), prefix + "public exponent too large"},
        {"e even", "RS256", rsa_jwk(n2048, be(65538)), prefix + "invalid exponent"},
        {"e = 0", "RS256", rsa_jwk(n2048, base::Bytes{0}), prefix + "invalid exponent"},
        {"e empty", "RS256", rsa_jwk(n2048, {}), prefix + "invalid exponent"},
        {"even n", "RS256", rsa_jwk(even, f4), prefix + "invalid modulus"},
        {"empty n", "RS256", rsa_jwk({}, f4), prefix + "invalid modulus"},
        {"e = n", "RS256", rsa_jwk(f4, f4), prefix + "invalid modulus"},
        {"e above n", "RS256", rsa_jwk(be(65535), f4), prefix + "invalid modulus"},
        {"4096-bit n", "RS256", rsa_jwk(modulus_of_bits(4096), f4), "invalid"},
        {"4097-bit n", "RS256", rsa_jwk(modulus_of_bits(4097), f4), prefix + "modulus too large"},
        {"4097-bit n, e = 1", "RS256", rsa_jwk(modulus_of_bits(4097), be(1)), prefix + "modulus too large"},
        {"65-bit e, even n", "RS256", rsa_jwk(even, base::Bytes(9, 0x01)), prefix + "public exponent too large"},
        {"even e, even n", "RS256", rsa_jwk(even, be(4)), prefix + "invalid modulus"},
        {"e = 1, even n", "RS256", rsa_jwk(even, be(1)), prefix + "invalid modulus"},
        {"1024-bit n", "RS256", rsa_jwk(modulus_of_bits(1024), f4), "Invalid JWS: RSA key must be at least 2048 bits"},
        {"1024-bit n, e = 1", "RS256", rsa_jwk(modulus_of_bits(1024), be(1)), prefix + "public exponent too small"},
        {"2040-bit n", "RS256", rsa_jwk(modulus_of_bits(2040), f4), "Invalid JWS: RSA key must be at least 2048 bits"},
        {"2041-bit n", "RS256", rsa_jwk(modulus_of_bits(2041), f4), "invalid"},
        {"2040-bit n with a leading zero", "RS256", rsa_jwk(concat(base::Bytes{0}, modulus_of_bits(2040)), f4), "Invalid JWS: RSA key must be at least 2048 bits"},
    };
    expect_verdicts(signed_request(rs256_key()), cases);
}

TEST(VerifyJwsSignatureTest, TheAlgorithmIsCheckedBeforeTheKey) {
    const ParsedJws jws = with_alg(signed_request(es256_key()), "HS256");
    // A key of type "oct" with no members would fail the key checks of all three algorithms, so an
    // error naming the algorithm proves that it was looked at first.
    EXPECT_THAT(verify_jws_signature(jws, Jwk{"oct", {}, {}, {}, {}, {}}),
                IsErrWithText(Eq("Bad signature algorithm: Unsupported algorithm: HS256")));
    // Errors pass through require_valid_signature unchanged.
    EXPECT_THAT(require_valid_signature(jws, es256_key().jwk()), IsErrWithText(Eq("Bad signature algorithm: Unsupported algorithm: HS256")));
}

// Requests signed by josepy (the JOSE library certbot uses) with keys it makes itself: ours must
// accept them as they are and refuse every tampered copy.
class JosepyInteropTest : public ::testing::TestWithParam<std::string> {};

ParsedJws parse_or_throw(std::string_view body) {
    auto parsed = parse_jws(body);
    if (!parsed) throw std::runtime_error(parsed.error().to_string());
    return std::move(parsed).value();
}

TEST_P(JosepyInteropTest, AcceptsItsRequestsAndRefusesTamperedOnes) {
    const std::string alg = GetParam();
    // The fields are url, nonce, payload and an optional kid. The first request has no kid and
    // carries its public key in the header instead; the other two name an account.
    const auto signed_requests = testing::josepy_sign(
        alg, {{"https://ca.test/new-acct", "nonce-1", R"({"termsOfServiceAgreed": true, "contact": ["mailto:a@b.test"]})", std::nullopt},
              {"https://ca.test/new-order", "nonce-2", R"({"identifiers": [{"type": "dns", "value": "a.test"}]})", "https://ca.test/acct/42"},
              {"https://ca.test/order/9", "nonce-3", "", "https://ca.test/acct/42"}});
    // Fatal, because the bodies are indexed below.
    ASSERT_EQ(signed_requests.bodies.size(), 3u);

    // The key josepy reports, read as an account's stored key would be.
    const auto account_key =
        state::json::read_document<Jwk>(signed_requests.jwk.dump(), state::read_jwk);
    ASSERT_THAT(account_key, IsOk());

    const ParsedJws new_account = parse_or_throw(signed_requests.bodies[0]);
    EXPECT_EQ(new_account.header.alg, alg);
    EXPECT_EQ(new_account.header.nonce, "nonce-1");
    EXPECT_EQ(new_account.header.url, "https://ca.test/new-acct");
    EXPECT_EQ(new_account.header.kid, std::nullopt);
    ASSERT_TRUE(new_account.header.jwk.has_value());
    // Ties the embedded key to the reported one, so the later checks under account_key use the key
    // that really signed.
    EXPECT_EQ(*new_account.header.jwk, *account_key);
    EXPECT_THAT(require_valid_signature(new_account, *new_account.header.jwk), IsOk());

    // With a kid the request holds no key, so the verifying key has to come from elsewhere, here
    // account_key.
    const ParsedJws new_order = parse_or_throw(signed_requests.bodies[1]);
    EXPECT_EQ(new_order.header.kid, "https://ca.test/acct/42");
    EXPECT_EQ(new_order.header.jwk, std::nullopt);
    EXPECT_THAT(require_valid_signature(new_order, *account_key), IsOk());

    const ParsedJws post_as_get = parse_or_throw(signed_requests.bodies[2]);
    EXPECT_TRUE(post_as_get.payload.empty());
    EXPECT_THAT(require_valid_signature(post_as_get, *account_key), IsOk());

    // Tampered copies: another payload, another header, one bit of the signature, another key.
    ParsedJws other_payload = new_order;
    other_payload.payload_b64 = b64(R"({"identifiers": [{"type": "dns", "value": "b.test"}]})");
    ParsedJws other_header = new_order;
    // A genuine header from another request by the same signer: a signature must not carry over to
    // a different nonce and url.
    other_header.protected_b64 = new_account.protected_b64;
    ParsedJws flipped = new_order;
    // The middle byte is the first byte of s for both EC forms, index 32 of 64 or 48 of 96.
    // Flipping its top bit still leaves s below n apart from a tiny chance, since both orders
    // begin with at least 32 one bits. All three algorithms therefore report a failed
    // verification.
    flipped.signature[flipped.signature.size() / 2] ^= 0x80;
    ParsedJws swapped_payload = new_order;
    // The payload of the POST-as-GET request is empty, so this copy stands for one whose payload
    // was stripped.
    swapped_payload.payload_b64 = post_as_get.payload_b64;
    for (const ParsedJws* tampered : {&other_payload, &other_header, &flipped, &swapped_payload}) {
        EXPECT_THAT(require_valid_signature(*tampered, *account_key),
                    IsErrWithText(Eq("Invalid JWS: JWS signature verification failed")));
    }
    // The optional can be dereferenced because the suite is instantiated with accepted names only.
    const TestKey stranger = TestKey::generate(*jws_algorithm_from_name(alg));
    EXPECT_THAT(verify_jws_signature(new_order, stranger.jwk()), IsOkAndHolds(false));
}

// The names are listed by hand, so an algorithm added to kAcceptedJwsAlgorithms is not covered
// here until its name is added too.
INSTANTIATE_TEST_SUITE_P(Algorithms, JosepyInteropTest, ::testing::Values("ES256", "ES384", "RS256"));

}  // namespace
}  // namespace drelm::acme::engine
