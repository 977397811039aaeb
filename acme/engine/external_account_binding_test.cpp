/*
 * Builds real bindings, spoils one part at a time and compares the complete refusal text, then
 * follows MAC keys through being consumed. The helpers form a chain: header_text and jwk_text give
 * plain JSON, mac_members encodes and MACs it, object_text assembles the binding, and verify
 * parses that and calls the code under test. Expected tags come from outside that code: OpenSSL's
 * one-shot HMAC, fixed vectors, Python's hmac module and josepy. Account keys are generated once
 * and shared, while issued_keys returns a fresh map per call, so consuming keys in one test cannot
 * disturb another.
 */
#include "acme/engine/external_account_binding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "acme/engine/testing/jws_test_support.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/encoding.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::engine {
namespace {

using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using testing::b64;
using testing::TestKey;
using ::testing::IsEmpty;

constexpr std::string_view kExternalUrl = "https://ca.test";
// Written out in full instead of being joined from kExternalUrl, so the tests also pin down the
// path that the check appends.
constexpr std::string_view kNewAccountUrl = "https://ca.test/new-acct";
constexpr std::string_view kKid = "kid-1";

// Generated at first use and then kept: the payload made by good_members and the default account
// in verify must be the same key.
const TestKey& account_key() {
    static const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    return key;
}
// Same algorithm as account_key, so a mismatch between the two comes from the key values and not
// from the key type.
const TestKey& other_key() {
    static const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    return key;
}
// An RSA thumbprint is taken over other members than an EC one, so this key covers the second
// form.
const TestKey& rsa_account_key() {
    static const TestKey key = TestKey::generate(JwsAlgorithm::RS256);
    return key;
}

// Counts upwards from `first`. The cast wraps after 255: three bytes from 0xfe would be fe, ff,
// 00.
base::Bytes bytes_counting(std::size_t size, std::uint8_t first = 0) {
    base::Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// The MAC key the operator issued as `kKid`.
const base::Bytes& mac_key() {
    // Bytes 0x40 to 0x5f.
    static const base::Bytes key = bytes_counting(32, 0x40);
    return key;
}

// The key map of a server that issued `kKid` and one more identifier.
EabMacKeys issued_keys() {
    EabMacKeys keys;
    keys.emplace(kKid, base::SecretBytes(mac_key()));
    // Bytes 0x90 to 0xaf, sharing none with the key of `kKid`, so a tag made with one key fails
    // under the other.
    keys.emplace("kid-2", base::SecretBytes(bytes_counting(32, 0x90)));
    return keys;
}

// HMAC-`alg` of `input` under `key`, made with OpenSSL's one-shot HMAC.
base::Bytes hmac_tag(std::string_view alg, base::ByteView key, std::string_view input) {
    // Any name but the two longer ones means SHA-256, so a misspelt algorithm in a test would go
    // unnoticed here.
    const EVP_MD* md = alg == "HS512" ? EVP_sha512() : alg == "HS384" ? EVP_sha384() : EVP_sha256();
    // HMAC() reads a null key pointer as a request to reuse earlier key state, so an empty key
    // still needs an address.
    static const unsigned char kNoKey = 0;
    unsigned char tag[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(md, key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), tag, &length);
    // `length` was set by HMAC(): 32, 48 or 64 bytes of the larger buffer are kept.
    return base::Bytes(tag, tag + length);
}

std::string jwk_text(const Jwk& key) { return state::to_json(key).dump(); }

// The defaults form a good header, so a test spells out arguments only up to the one it spoils, as
// in header_text("HS256", "nobody").
std::string header_text(std::string_view alg = "HS256", std::string_view kid = kKid, std::string_view url = kNewAccountUrl) {
    return nlohmann::ordered_json{{"alg", alg}, {"kid", kid}, {"url", url}}.dump();
}

// A binding's three members as sent.
struct Members {
    std::string protected_b64;
    std::string payload_b64;
    std::string signature_b64;
};

// The members of a binding over `header` and `payload`, MACed with `key` under `alg`.
Members mac_members(std::string_view header, std::string_view payload, std::string_view alg = "HS256",
                    base::ByteView key = mac_key()) {
    // The signature stays empty at first because the MAC covers the two encoded texts, which must
    // exist before it can be made.
    Members out{b64(header), b64(payload), ""};
    // `alg` is independent of what the header says. That lets a test pair an HS384 header with an
    // HS256 tag, or give a correct tag to a header that is not even JSON.
    out.signature_b64 = b64(hmac_tag(alg, key, out.protected_b64 + "." + out.payload_b64));
    return out;
}
// A good HS256 binding of the account key.
Members good_members() { return mac_members(header_text(), jwk_text(account_key().jwk())); }

// The ordered type keeps "protected" in front; plain nlohmann::json would sort "payload" ahead of
// it.
std::string object_text(const Members& m) {
    return nlohmann::ordered_json{{"protected", m.protected_b64}, {"payload", m.payload_b64}, {"signature", m.signature_b64}}
        .dump();
}

state::json::Node node(std::string_view text) {
    auto parsed = state::json::parse(text);
    // Throws instead of returning an error, so a typing mistake in a test's JSON cannot pass for a
    // refusal by the code under test.
    if (!parsed) throw std::runtime_error("test binding is not JSON: " + std::string(text));
    return std::move(parsed).value();
}

// Without a `keys` argument each call gets a newly issued map. A test that consumes keys must
// therefore pass its own map, or the consumption would not show in the next call.
AcmeResult<VerifiedBinding> verify(std::string_view binding_text, const Jwk& account = account_key().jwk(),
                                   const EabMacKeys& keys = issued_keys()) {
    // The parsed node is a temporary that ends with this statement. The result can outlive it
    // because VerifiedBinding owns its kid as a std::string.
    return verify_external_account_binding(node(binding_text), account, kExternalUrl, keys);
}

// What a check answers: "ok", or the error's kind and display text.
template <typename T>
std::string verdict(const AcmeResult<T>& result) {
    // The value is dropped, so one helper serves both the void results and the VerifiedBinding
    // ones; tests that care about the value match it separately.
    if (result) return "ok";
    return std::string(AcmeError::name_of(result.error().kind())) + ": " + result.error().to_string();
}
// The first word is the name of the error kind and the rest is its display text, which has a
// prefix of its own. Comparing both catches a right message under a wrong kind.
std::string malformed(std::string_view text) { return "Malformed: Malformed request: " + std::string(text); }
std::string unauthorized(std::string_view text) { return "Unauthorized: Unauthorized: " + std::string(text); }
std::string invalid_jws(std::string_view text) { return "InvalidJws: Invalid JWS: " + std::string(text); }

const std::string kMissingProtected = malformed("EAB missing protected header");
const std::string kMissingPayload = malformed("EAB missing payload");
const std::string kMissingSignature = malformed("EAB missing signature");
// Shared by the cases whose header says HS256; the longer hashes have their own texts and are
// spelled out where used.
const std::string kBadMac256 = unauthorized("EAB HMAC-SHA256 signature verification failed");

// Column 0 because not one byte was read. The header and the payload go through the same reader,
// so both empty cases expect this text.
const std::string kEmptyJson =
    "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0";

// "missing field `kid` at line 1 column 49": the reader stops just past the header's last byte.
std::string at_end(std::string_view message, std::string_view text) {
    // Holds for text on a single line: ["HS256","kid-1"] has 17 bytes and is reported at column
    // 17.
    return fmt::format("{} at line 1 column {}", message, text.size());
}

// Works on a copy, so the caller's members stay good for the next case. An empty `signature`
// leaves the member present as an empty string, which is a different fault from a missing member.
Members with_signature(Members m, base::ByteView signature) {
    m.signature_b64 = b64(signature);
    return m;
}
// The raw tag, ready to be damaged and encoded again. HMAC is deterministic and the keys are fixed
// for the run, so repeated calls agree.
base::Bytes good_tag() { return base::base64url_decode(good_members().signature_b64).value(); }
// `bit` is a mask and `index` must lie within the bytes: index 31 with 0x01 flips the very last
// bit of a 32-byte tag.
base::Bytes flipped(base::Bytes bytes, std::size_t index, std::uint8_t bit) {
    bytes[index] ^= bit;
    return bytes;
}

struct Refusal {
    std::string what;
    std::string binding;  // JSON text
    // The complete text that verdict must give, error kind included.
    std::string expected;
};

// Runs each binding against the default account and a fresh key map. EXPECT instead of ASSERT lets
// the remaining cases run after a failure, and the trace tells which one failed.
void expect_refusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what + ": " + c.binding);
        EXPECT_EQ(verdict(verify(c.binding)), c.expected);
    }
}

TEST(ExternalAccountBinding, ShapeFaultsAreRefusedMemberByMember) {
    // The three texts come from one good binding, already quoted as JSON strings, so what is wrong
    // in a case is its shape and not its content. Base64url text needs no JSON escaping.
    const Members good = good_members();
    const std::string p = '"' + good.protected_b64 + '"';
    const std::string y = '"' + good.payload_b64 + '"';
    const std::string s = '"' + good.signature_b64 + '"';
    // A value that is not an object has no members to search, so it ends as a missing "protected",
    // the first member asked for. In the last row the doubled payload wins over the absent
    // signature because payload is checked first.
    expect_refusals({
        {"a string", '"' + good.protected_b64 + '"', kMissingProtected},
        {"a number", "7", kMissingProtected},
        {"null", "null", kMissingProtected},
        {"an array of the members", "[" + p + "," + y + "," + s + "]", kMissingProtected},
        {"an empty object", "{}", kMissingProtected},
        {"protected a number", R"({"protected":1,"payload":)" + y + R"(,"signature":)" + s + "}", kMissingProtected},
        {"protected an object", R"({"protected":{},"payload":)" + y + R"(,"signature":)" + s + "}", kMissingProtected},
        {"no payload", R"({"protected":)" + p + R"(,"signature":)" + s + "}", kMissingPayload},
        {"payload a number", R"({"protected":)" + p + R"(,"payload":5,"signature":)" + s + "}", kMissingPayload},
        {"payload null", R"({"protected":)" + p + R"(,"payload":null,"signature":)" + s + "}", kMissingPayload},
        {"no signature", R"({"protected":)" + p + R"(,"payload":)" + y + "}", kMissingSignature},
        {"signature an array", R"({"protected":)" + p + R"(,"payload":)" + y + R"(,"signature":[)" + s + "]}",
         kMissingSignature},
        // Checked in this order: protected, then payload, then signature.
        {"only a signature", R"({"signature":)" + s + "}", kMissingProtected},
        {"no payload, no signature", R"({"protected":)" + p + "}", kMissingPayload},
        // A doubled member leaves open which text was MACed.
        {"protected twice", R"({"protected":)" + p + R"(,"protected":)" + p + R"(,"payload":)" + y +
                                R"(,"signature":)" + s + "}",
         malformed("EAB duplicate field `protected`")},
        {"payload twice", R"({"protected":)" + p + R"(,"payload":)" + y + R"(,"payload":)" + y + R"(,"signature":)" + s +
                              "}",
         malformed("EAB duplicate field `payload`")},
        {"signature twice, the second a number", R"({"protected":)" + p + R"(,"payload":)" + y + R"(,"signature":)" + s +
                                                     R"(,"signature":0})",
         malformed("EAB duplicate field `signature`")},
        {"payload twice and no signature", R"({"protected":)" + p + R"(,"payload":)" + y + R"(,"payload":)" + y + "}",
         malformed("EAB duplicate field `payload`")},
    });
}

TEST(ExternalAccountBinding, ProtectedHeaderFaultsAreRefusedWithTheDecoderOrReaderDescription) {
    const std::string account = jwk_text(account_key().jwk());
    // The faulty header gets a correct MAC, so the refusal can only come from the header itself.
    const auto with_header = [&](std::string_view header) { return object_text(mac_members(header, account)); };
    // Replaces the encoded text and leaves the old signature in place. The stale tag does not
    // matter, since decoding fails long before the MAC is checked.
    const auto with_protected = [&](std::string protected_b64) {
        Members m = good_members();
        m.protected_b64 = std::move(protected_b64);
        return object_text(m);
    };
    const std::string good_b64 = good_members().protected_b64;
    const std::string no_kid = R"({"alg":"HS256","url":"https://ca.test/new-acct"})";
    const std::string no_alg = R"({"kid":"kid-1","url":"https://ca.test/new-acct"})";
    const std::string no_url = R"({"alg":"HS256","kid":"kid-1"})";
    // The reader stops at the second name, not at its value: the closing quote of the second "kid"
    // is byte 34.
    const std::string kid_twice = R"({"alg":"HS256","kid":"kid-1","kid":"kid-2","url":"https://ca.test/new-acct"})";
    // The number 256 ends at byte 10, and the fault is reported at the comma after it, column 11.
    const std::string alg_number = R"({"alg":256,"kid":"kid-1","url":"https://ca.test/new-acct"})";
    // An array is read by position as alg, kid, url, so two elements leave the url out.
    const std::string short_array = R"(["HS256","kid-1"])";
    // Symbol 43 is the code of '+', which belongs to the standard alphabet only. A length of 21
    // leaves one symbol over after five groups of four, and 6 bits make no byte. Three symbols
    // carry 18 bits for two bytes, so the last two bits must be zero; 'J' (code 74) has the value
    // 9, binary 001001, and sets one of them. For trailing text, the stray x sits two columns past
    // the header's length.
    expect_refusals({
        {"padded", with_protected(good_b64 + "=="), malformed("EAB invalid protected encoding: Invalid padding")},
        {"standard alphabet", with_protected("+" + good_b64.substr(1)),
         malformed("EAB invalid protected encoding: Invalid symbol 43, offset 0.")},
        {"one symbol over", with_protected("eyJhbGciOiJIUzI1NiJ9A"),
         malformed("EAB invalid protected encoding: Invalid input length: 21")},
        {"spare bits set", with_protected("eyJ"), malformed("EAB invalid protected encoding: Invalid last symbol 74, offset 2.")},
        {"empty", with_header(""), malformed("EAB invalid protected JSON: " + kEmptyJson)},
        {"not JSON", with_header("HS256"), malformed("EAB invalid protected JSON: syntax error while parsing value - "
                                                     "invalid literal; last read: 'H' at line 1 column 1")},
        {"trailing text", with_header(header_text() + " x"),
         malformed("EAB invalid protected JSON: trailing characters at line 1 column " +
                   std::to_string(header_text().size() + 2))},
        {"a string", with_header(R"("HS256")"),
         malformed("EAB invalid protected JSON: " + at_end(R"(invalid type: string "HS256", expected struct EabProtected)",
                                                           R"("HS256")"))},
        {"no kid", with_header(no_kid), malformed("EAB invalid protected JSON: " + at_end("missing field `kid`", no_kid))},
        {"no alg", with_header(no_alg), malformed("EAB invalid protected JSON: " + at_end("missing field `alg`", no_alg))},
        {"no url", with_header(no_url), malformed("EAB invalid protected JSON: " + at_end("missing field `url`", no_url))},
        {"kid twice", with_header(kid_twice),
         malformed("EAB invalid protected JSON: duplicate field `kid` at line 1 column 34")},
        {"alg a number", with_header(alg_number),
         malformed("EAB invalid protected JSON: invalid type: integer `256`, expected a string at line 1 column 11")},
        {"array too short", with_header(short_array),
         malformed("EAB invalid protected JSON: " +
                   at_end("invalid length 2, expected struct EabProtected with 3 elements", short_array))},
    });
}

TEST(ExternalAccountBinding, OnlyHmacAlgorithmsAndTheNewAccountUrlPass) {
    const std::string account = jwk_text(account_key().jwk());
    // The tag is an HS256 one whatever the header names. It is not reached, because the algorithm
    // and the URL are judged first.
    const auto with_header = [&](std::string_view header) { return object_text(mac_members(header, account)); };
    const auto unsupported = [](std::string_view alg) {
        return malformed(fmt::format("EAB unsupported algorithm: {} (expected HS256/HS384/HS512)", alg));
    };
    const auto mismatch = [](std::string_view got) {
        return malformed(fmt::format("EAB URL mismatch: expected https://ca.test/new-acct, got {}", got));
    };
    // Names and URLs are compared byte by byte, without folding case or dropping a final slash, so
    // even a host in capitals counts as another URL. The empty alg leaves two spaces in a row in
    // the message.
    expect_refusals({
        {"lower case", with_header(header_text("hs256")), unsupported("hs256")},
        {"RS256", with_header(header_text("RS256")), unsupported("RS256")},
        {"none", with_header(header_text("none")), unsupported("none")},
        {"empty alg", with_header(header_text("")), unsupported("")},
        {"HS1", with_header(header_text("HS1")), unsupported("HS1")},
        {"trailing slash", with_header(header_text("HS256", kKid, "https://ca.test/new-acct/")),
         mismatch("https://ca.test/new-acct/")},
        {"upper case host", with_header(header_text("HS256", kKid, "https://CA.TEST/new-acct")),
         mismatch("https://CA.TEST/new-acct")},
        {"another resource", with_header(header_text("HS256", kKid, "https://ca.test/new-order")),
         mismatch("https://ca.test/new-order")},
        {"empty url", with_header(header_text("HS256", kKid, "")), mismatch("")},
        // The algorithm is judged before the URL.
        {"bad alg and url", with_header(header_text("none", kKid, "https://evil.test/new-acct")), unsupported("none")},
    });
}

TEST(ExternalAccountBinding, BindsOnlyTheKeyThatSignsTheOuterRequest) {
    const std::string header = header_text();
    // A correct MAC over the given payload, so a refusal is about the key in it and not about the
    // signature.
    const auto with_payload = [&](std::string_view payload) { return object_text(mac_members(header, payload)); };
    const std::string other = jwk_text(other_key().jwk());
    Members padded = good_members();
    // Added after the MAC was made. The payload is decoded before the tag is compared, so the
    // padding is what gets reported.
    padded.payload_b64 += "=";
    // Columns follow the reader: the second "kty" closes at byte 17, and the number in "x":1 is
    // reported at the brace after it, column 18. The last two payloads do read as keys and fail
    // later, in the thumbprint, hence InvalidJws instead of Malformed.
    expect_refusals({
        {"padded payload", object_text(padded), malformed("EAB invalid payload encoding: Invalid padding")},
        {"empty payload", with_payload(""), malformed("EAB payload not a valid JWK: " + kEmptyJson)},
        {"no kty", with_payload("{}"), malformed("EAB payload not a valid JWK: missing field `kty` at line 1 column 2")},
        {"kty twice", with_payload(R"({"kty":"EC","kty":"EC"})"),
         malformed("EAB payload not a valid JWK: duplicate field `kty` at line 1 column 17")},
        {"x a number", with_payload(R"({"kty":"EC","x":1})"),
         malformed("EAB payload not a valid JWK: invalid type: integer `1`, expected a string at line 1 column 18")},
        {"another key", with_payload(other), malformed("EAB payload JWK does not match account JWK")},
        {"the account key as text", with_payload(nlohmann::json(jwk_text(account_key().jwk())).dump()),
         malformed("EAB payload not a valid JWK: invalid type: string " + nlohmann::json(jwk_text(account_key().jwk())).dump() +
                   ", expected struct Jwk at line 1 column " +
                   std::to_string(nlohmann::json(jwk_text(account_key().jwk())).dump().size()))},
        // A key without a thumbprint is refused as the thumbprint refuses it.
        {"an OKP key", with_payload(R"({"kty":"OKP","crv":"Ed25519","x":"AAAA"})"), invalid_jws("Unsupported key type: OKP")},
        {"an EC key without y", with_payload(R"({"kty":"EC","crv":"P-256","x":"AAAA"})"), invalid_jws("Missing EC y")},
    });
    // The account key's thumbprint is taken first.
    Jwk broken = account_key().jwk();
    // Now neither key has a thumbprint. The answer names the missing curve of the account key and
    // not the OKP type of the payload, which shows whose thumbprint is taken first.
    broken.crv.reset();
    EXPECT_EQ(verdict(verify(with_payload(R"({"kty":"OKP"})"), broken)), invalid_jws("Missing EC curve"));
    // The key match is checked before the signature is decoded, and before the MAC key is looked up.
    Members both = mac_members(header_text("HS256", "nobody"), other);
    // Not a base64url symbol. With another key, an unknown kid and this signature the binding has
    // three faults, and the earliest check decides the answer.
    both.signature_b64 = "*";
    EXPECT_EQ(verdict(verify(object_text(both))), malformed("EAB payload JWK does not match account JWK"));
}

TEST(ExternalAccountBinding, TheMacMustBeTheIssuedKeysTagOverTheMembersAsSent) {
    const Members good = good_members();
    // The 32-byte tag that the damaged signatures below are made from.
    const base::Bytes tag = good_tag();
    Members padded = good;
    padded.signature_b64 += "=";
    // The same header and key written with other white space: the members as sent are MACed,
    // never a re-encoding of what they hold.
    Members respaced = good;
    // Decodes to the same three values as the good header but is different text, so the tag over
    // the compact form must not fit it.
    respaced.protected_b64 = b64(R"({ "alg": "HS256", "kid": "kid-1", "url": "https://ca.test/new-acct" })");
    const std::string account = jwk_text(account_key().jwk());
    // The unknown identifiers carry tags made with the key of `kKid`, so the lookup alone refuses
    // them. The shortened tags are true prefixes of the right one: matching bytes are not enough
    // without the full length. An HS256 tag under an HS384 header offers 32 bytes where 48 are
    // expected.
    expect_refusals({
        {"padded signature", object_text(padded), malformed("EAB invalid signature encoding: Invalid padding")},
        {"unknown kid", object_text(mac_members(header_text("HS256", "nobody"), account)),
         unauthorized("EAB MAC key not found for kid='nobody'")},
        {"kid in other case", object_text(mac_members(header_text("HS256", "KID-1"), account)),
         unauthorized("EAB MAC key not found for kid='KID-1'")},
        {"empty kid", object_text(mac_members(header_text("HS256", ""), account)),
         unauthorized("EAB MAC key not found for kid=''")},
        // The key is looked up before the MAC is judged.
        {"unknown kid, bad MAC", object_text(with_signature(mac_members(header_text("HS256", "nobody"), account), {})),
         unauthorized("EAB MAC key not found for kid='nobody'")},
        {"first bit flipped", object_text(with_signature(good, flipped(tag, 0, 0x80))), kBadMac256},
        {"last bit flipped", object_text(with_signature(good, flipped(tag, 31, 0x01))), kBadMac256},
        {"truncated to 31 bytes", object_text(with_signature(good, base::ByteView(tag).first(31))), kBadMac256},
        {"truncated to 16 bytes", object_text(with_signature(good, base::ByteView(tag).first(16))), kBadMac256},
        {"one byte more", object_text(with_signature(good, [&] {
             // The first 32 bytes still match; the 33rd alone makes the signature wrong.
             base::Bytes longer = tag;
             longer.push_back(0);
             return longer;
         }())),
         kBadMac256},
        {"empty signature", object_text(with_signature(good, {})), kBadMac256},
        {"MAC made with kid-2's key", object_text(mac_members(header_text(), account, "HS256", bytes_counting(32, 0x90))),
         kBadMac256},
        {"MAC over the header re-encoded", object_text(with_signature(respaced, tag)), kBadMac256},
        {"HS384 header, HS256 tag", object_text(mac_members(header_text("HS384"), account, "HS256")),
         unauthorized("EAB HMAC-SHA384 signature verification failed")},
        {"HS512 header, HS384 tag", object_text(mac_members(header_text("HS512"), account, "HS384")),
         unauthorized("EAB HMAC-SHA512 signature verification failed")},
    });
}

TEST(ExternalAccountBinding, GoodBindingsVerifyAndNameTheirKey) {
    // `alg` is used to make the MAC and also names the expected result, so it has to agree with
    // the algorithm written in `header`.
    struct Good {
        std::string what;
        std::string header;
        std::string payload;
        std::string alg;
        base::Bytes key;
        Jwk account;
    };
    const Jwk account = account_key().jwk();
    const std::string account_text = jwk_text(account);
    const Jwk& a = account;
    // The reordered and the array payloads are other texts for the same key, so they pass only if
    // thumbprints are compared and not JSON. The array gives kty, crv, x and y by position and
    // null for the two optional members after them. Doubled braces are fmt's escape for single
    // ones.
    const std::vector<Good> cases = {
        {"HS256", header_text("HS256"), account_text, "HS256", mac_key(), account},
        {"HS384", header_text("HS384"), account_text, "HS384", mac_key(), account},
        {"HS512", header_text("HS512"), account_text, "HS512", mac_key(), account},
        {"a header with nonce and jwk", R"({"nonce":"n","alg":"HS256","jwk":{"kty":"EC"},"kid":"kid-1","url":"https://ca.test/new-acct"})",
         account_text, "HS256", mac_key(), account},
        {"a header with white space", " \n" + header_text() + "\t\r\n", account_text, "HS256", mac_key(), account},
        {"a header as an array", R"(["HS512","kid-1","https://ca.test/new-acct"])", account_text, "HS512", mac_key(), account},
        {"a payload key with extra members, reordered", header_text(),
         fmt::format(R"({{"use":"sig","y":"{}","x":"{}","alg":"ES256","crv":"P-256","kid":"k","kty":"EC"}})", *a.y, *a.x),
         "HS256", mac_key(), account},
        {"a payload key as an array", header_text(), fmt::format(R"(["EC","P-256","{}","{}",null,null])", *a.x, *a.y),
         "HS256", mac_key(), account},
        {"an RSA account key", header_text("HS384"), jwk_text(rsa_account_key().jwk()), "HS384", mac_key(),
         rsa_account_key().jwk()},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.what);
        // Holds the one key this case needs, so success also shows that the lookup used the kid
        // from the header.
        EabMacKeys keys;
        keys.emplace(kKid, base::SecretBytes(c.key));
        const auto alg = eab_algorithm_from_name(c.alg).value();
        EXPECT_THAT(verify(object_text(mac_members(c.header, c.payload, c.alg, c.key)), c.account, keys),
                    IsOkAndHolds(VerifiedBinding{std::string(kKid), alg}));
    }
}

TEST(ExternalAccountBinding, OtherMembersOfTheBindingAreIgnored) {
    const Members m = good_members();
    // The unprotected "header" names a kid that was never issued. Verification succeeds only
    // because the kid is read from the protected header; the unusual member order and the extra
    // array must not matter either.
    const std::string text = R"({"header":{"kid":"nobody"},"signature":")" + m.signature_b64 + R"(","protected":")" +
                             m.protected_b64 + R"(","extra":[1,2],"payload":")" + m.payload_b64 + R"("})";
    EXPECT_THAT(verify(text), IsOkAndHolds(VerifiedBinding{std::string(kKid), EabAlgorithm::HS256}));
}

// RFC 4231 test cases 1 and 6 (the second with a 131-byte key, longer than every block), a key
// that is empty, and keys at and around the block sizes, against Python's hmac module.
TEST(VerifyEabHmac, FollowsRfc2104) {
    struct Known {
        std::string alg;
        base::Bytes key;
        std::string data;
        std::string tag_hex;
    };
    // Twenty bytes of 0x0b, shorter than the block of each hash.
    const base::Bytes key1(20, 0x0b);
    // Longer than SHA-256's 64-byte block and the 128-byte block of SHA-384 and SHA-512, so HMAC
    // hashes the key down before using it.
    const base::Bytes key6(131, 0xaa);
    const std::string data6 = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::vector<Known> known = {
        {"HS256", key1, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"HS384", key1, "Hi There",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"HS512", key1, "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"HS256", key6, data6, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"HS384", key6, data6,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {"HS512", key6, data6,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
    // The tag is the one under test's signature argument, so success means that the computed tag
    // equals the published bytes in full.
    for (const Known& k : known) {
        SCOPED_TRACE(k.alg + " " + k.data);
        EXPECT_THAT(verify_eab_hmac(k.alg, k.key, base::as_bytes(k.data), base::hex_decode(k.tag_hex).value()), IsOk());
    }

    nlohmann::json cases = nlohmann::json::array();
    for (const std::string alg : {"HS256", "HS384", "HS512"}) {
        // 63, 64 and 65 surround the SHA-256 block, 127, 128 and 129 that of the longer hashes,
        // where HMAC changes from padding a key to hashing it. Size 0 covers the empty key. Three
        // algorithms by ten sizes make 30 cases.
        for (const std::size_t size : {0, 1, 63, 64, 65, 100, 127, 128, 129, 200}) {
            cases.push_back({{"alg", alg}, {"key", base::hex_encode(bytes_counting(size, 7))}});
        }
    }
    // Reads the case list from standard input and prints one hexadecimal tag per line in the same
    // order; that order is the sole link between a case and its tag.
    const std::string script =
        "import hashlib, hmac, json, sys\n"
        "hashes = {'HS256': hashlib.sha256, 'HS384': hashlib.sha384, 'HS512': hashlib.sha512}\n"
        "for c in json.load(sys.stdin):\n"
        "    print(hmac.new(bytes.fromhex(c['key']), b'protected.payload', hashes[c['alg']]).hexdigest())\n";
    const auto python = testing::run_python_script(script, cases.dump());
    // Stops here if Python failed, showing its output, instead of reporting each case as a missing
    // tag.
    ASSERT_TRUE(python.ok()) << python.output;
    std::istringstream tags(python.output);
    for (const auto& c : cases) {
        const std::string alg = c.at("alg");
        const base::Bytes key = base::hex_decode(c.at("key").get<std::string>()).value();
        SCOPED_TRACE(alg + " with a key of " + std::to_string(key.size()) + " bytes");
        std::string tag_hex;
        // Takes exactly one line per case and stops if the script printed too few, since the later
        // cases would have nothing to compare with.
        ASSERT_TRUE(std::getline(tags, tag_hex));
        EXPECT_THAT(verify_eab_hmac(alg, key, base::as_bytes("protected.payload"), base::hex_decode(tag_hex).value()),
                    IsOk());
    }
}

TEST(VerifyEabHmac, RefusesOtherAlgorithmsAndTagsOfAnyOtherLengthOrValue) {
    const base::Bytes key = mac_key();
    const auto input = base::as_bytes("p.q");
    // The signature is empty here, yet the answer is about the algorithm: the name is judged
    // before the tag.
    EXPECT_EQ(verdict(verify_eab_hmac("HS1", key, input, {})), malformed("EAB unsupported algorithm: HS1"));
    EXPECT_EQ(verdict(verify_eab_hmac("hs256", key, input, {})), malformed("EAB unsupported algorithm: hs256"));
    EXPECT_EQ(verdict(verify_eab_hmac("ES256", key, input, {})), malformed("EAB unsupported algorithm: ES256"));
    for (const auto& [alg, size] : std::vector<std::pair<std::string, std::size_t>>{{"HS256", 32}, {"HS384", 48}, {"HS512", 64}}) {
        SCOPED_TRACE(alg);
        // Drops "HS" and keeps the digits, so "HS384" gives "HMAC-SHA384".
        const std::string refusal =
            unauthorized(fmt::format("EAB HMAC-SHA{} signature verification failed", alg.substr(2)));
        const base::Bytes tag = hmac_tag(alg, key, "p.q");
        // Must hold before the loop below, which flips a bit at size / 2.
        ASSERT_EQ(tag.size(), size);
        // The untouched tag passes first, so the refusals after it are due to the changes made and
        // not to a bad starting point.
        EXPECT_THAT(verify_eab_hmac(alg, key, input, tag), IsOk());
        base::Bytes longer = tag;
        longer.push_back(tag.back());
        // One byte short, one byte long, empty, one bit changed in the middle, and the right
        // length filled with zeros. All must give the same refusal, which does not tell how the
        // tag differed.
        for (const base::Bytes& wrong : {base::Bytes(tag.begin(), tag.end() - 1), longer, base::Bytes{},
                                         flipped(tag, size / 2, 0x10), base::Bytes(size, 0)}) {
            EXPECT_EQ(verdict(verify_eab_hmac(alg, key, input, wrong)), refusal) << base::hex_encode(wrong);
        }
        // Another key, another input.
        EXPECT_EQ(verdict(verify_eab_hmac(alg, bytes_counting(32), input, tag)), refusal);
        // "p.r" differs from the MACed "p.q" in its last character alone.
        EXPECT_EQ(verdict(verify_eab_hmac(alg, key, base::as_bytes("p.r"), tag)), refusal);
    }
}

// Requires level, target and the whole message to match, so a change to any of them shows up here.
bool logged_consumed(const state::testing::LogCapture& capture, std::string_view kid, std::string_view alg) {
    return capture.has(base::log::Level::Info, "drelm_acme::server::eab",
                       fmt::format("EAB verified: kid='{}', alg='{}' — MAC key consumed", kid, alg));
}

TEST(ConsumeEabMacKey, AKeyBindsOneAccountOnlyAndOnlyOnceConsumed) {
    // Created before the first check, so the empty log asserted later covers all the
    // verifications.
    state::testing::LogCapture capture;
    // One map for the whole test, passed to each call: the steps below depend on what the earlier
    // ones left in it.
    EabMacKeys keys = issued_keys();
    // The same text is used before and after the key is consumed, so the later refusal comes from
    // the state of the map and not from the binding.
    const std::string binding = object_text(good_members());

    // Verifying uses nothing up and logs nothing, refusals included: a registration that fails
    // after the check, before its account is stored, leaves the key usable.
    EXPECT_EQ(verdict(verify(object_text(with_signature(good_members(), {})), account_key().jwk(), keys)), kBadMac256);
    // Two registrations pass the check with the same binding while its key is still in the map.
    // The check alone does not reserve a key; consuming it decides which of them wins.
    const auto first = verify(binding, account_key().jwk(), keys);
    ASSERT_THAT(first, IsOk());
    const auto second = verify(binding, account_key().jwk(), keys);
    ASSERT_THAT(second, IsOk());
    EXPECT_THAT(capture.lines(), IsEmpty());
    EXPECT_EQ(keys.size(), 2u);

    // The first registration stores its account and consumes the key.
    EXPECT_THAT(consume_eab_mac_key(keys, *first), IsOk());
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(logged_consumed(capture, "kid-1", "HS256"));
    EXPECT_FALSE(keys.contains(kKid));
    EXPECT_TRUE(keys.contains("kid-2"));

    // The second one, verified before the key went, learns that it is gone and keeps no account.
    EXPECT_EQ(verdict(consume_eab_mac_key(keys, *second)), unauthorized("EAB MAC key not found for kid='kid-1'"));
    // A later binding naming the identifier is refused like one naming no issued key.
    EXPECT_EQ(verdict(verify(binding, account_key().jwk(), keys)), unauthorized("EAB MAC key not found for kid='kid-1'"));
    // Still one event: neither the refused consumption nor the refused check added a line.
    EXPECT_EQ(capture.lines().size(), 1u);

    // The other identifier is untouched and binds with its own key.
    const base::Bytes other = bytes_counting(32, 0x90);
    // Another account key and another algorithm, both taken from the binding itself: an identifier
    // is not tied to either until it is used.
    const auto third = verify(object_text(mac_members(header_text("HS512", "kid-2"), jwk_text(other_key().jwk()), "HS512", other)),
                              other_key().jwk(), keys);
    EXPECT_THAT(third, IsOkAndHolds(VerifiedBinding{"kid-2", EabAlgorithm::HS512}));
    EXPECT_THAT(consume_eab_mac_key(keys, *third), IsOk());
    EXPECT_THAT(keys, IsEmpty());
    EXPECT_EQ(capture.lines().size(), 2u);
    EXPECT_TRUE(logged_consumed(capture, "kid-2", "HS512"));
}

// Bindings made by josepy exactly as certbot makes them (its payload written by json.dumps,
// with blanks), for every account key type, every HS algorithm and MAC keys of many lengths.
TEST(ExternalAccountBinding, VerifiesBindingsMadeByJosepy) {
    // Each round has its own account key, key map and run of the script, so nothing carries over
    // from one key type to the next.
    for (const std::string account_alg : {"ES256", "ES384", "RS256"}) {
        SCOPED_TRACE(account_alg);
        struct Issued {
            std::string kid;
            std::string alg;
            base::Bytes key;
        };
        std::vector<Issued> issued;
        nlohmann::json spec{{"alg", account_alg}, {"bindings", nlohmann::json::array()}};
        for (const std::string alg : {"HS256", "HS384", "HS512"}) {
            // Empty, shorter than a block, exactly 64 bytes, and longer than one or both block
            // sizes. With three algorithms this makes 21 bindings per account key.
            for (const std::size_t size : {0, 16, 32, 64, 100, 129, 200}) {
                // The identifier spells out its case, as in "ES256-HS384-64". That keeps the map's
                // keys distinct and names the case in a failure.
                issued.push_back({fmt::format("{}-{}-{}", account_alg, alg, size), alg, bytes_counting(size, 3)});
                spec["bindings"].push_back({{"kid", issued.back().kid},
                                            {"hmac_key", b64(issued.back().key)},
                                            {"hmac_alg", alg},
                                            {"url", kNewAccountUrl}});
            }
        }
        // One more binding, with a trailing slash in its URL. It is left out of `issued`, so its
        // kid never enters the key map.
        spec["bindings"].push_back({{"kid", "slash"}, {"hmac_key", b64(mac_key())}, {"hmac_alg", "HS256"},
                                    {"url", std::string(kNewAccountUrl) + "/"}});
        const std::string script = std::string(DRELM_SOURCE_DIR) + "/acme/engine/testing/josepy_eab.py";
        const auto python = testing::run_python(base::testing::shell_quote(script), spec.dump());
        ASSERT_TRUE(python.ok()) << python.output;
        const nlohmann::json out = nlohmann::json::parse(python.output);
        // The account key comes back from the script along with the bindings made for it, so it is
        // read here and not generated.
        const Jwk account = state::read_jwk(node(out.at("jwk").dump())).value();
        const auto& bindings = out.at("bindings");
        // 21 issued bindings plus the one with the slash. Asserted because the loop below pairs
        // both lists by index.
        ASSERT_EQ(bindings.size(), issued.size() + 1);

        EabMacKeys keys;
        for (const Issued& i : issued) keys.emplace(i.kid, base::SecretBytes(i.key));
        for (std::size_t i = 0; i < issued.size(); ++i) {
            SCOPED_TRACE(issued[i].kid);
            // Writing the outer object out again does no harm: the MACed parts are strings inside
            // it and keep the exact bytes josepy produced, blanks included.
            const std::string text = bindings[i].dump();
            // The same binding under another key for its kid does not verify.
            EabMacKeys wrong;
            // The right key with one byte added. That byte is 3 plus the size, here from 3 to 203
            // and so not zero; HMAC pads short keys with zeros, and an added zero byte could leave
            // the tag unchanged.
            wrong.emplace(issued[i].kid, base::SecretBytes(bytes_counting(issued[i].key.size() + 1, 3)));
            EXPECT_EQ(verdict(verify(text, account, wrong)),
                      unauthorized(fmt::format("EAB HMAC-SHA{} signature verification failed", issued[i].alg.substr(2))));
            // Nor does it bind another account key.
            EXPECT_EQ(verdict(verify(text, other_key().jwk(), keys)), malformed("EAB payload JWK does not match account JWK"));

            const auto verified = verify(text, account, keys);
            // Asserted, because the next line reads the value out of the result.
            ASSERT_THAT(verified, IsOkAndHolds(VerifiedBinding{issued[i].kid, eab_algorithm_from_name(issued[i].alg).value()}));
            EXPECT_THAT(consume_eab_mac_key(keys, *verified), IsOk());
            // The same text that verified two steps earlier is refused now that its key is gone.
            EXPECT_EQ(verdict(verify(text, account, keys)),
                      unauthorized(fmt::format("EAB MAC key not found for kid='{}'", issued[i].kid)));
        }
        // Each consumption removed its own entry: 21 keys went in and none is left.
        EXPECT_THAT(keys, IsEmpty());
        // By now the map is empty and the kid "slash" was never in it, yet the answer is the URL
        // mismatch, because the URL is checked before the key lookup.
        EXPECT_EQ(verdict(verify(bindings.back().dump(), account, keys)),
                  malformed("EAB URL mismatch: expected https://ca.test/new-acct, got https://ca.test/new-acct/"));
    }
}

}  // namespace
}  // namespace drelm::acme::engine
