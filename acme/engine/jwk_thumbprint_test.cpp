/*
 * Checks the thumbprint against three independent sources: the published RFC example, a canonical
 * JSON written by Python, and josepy's own result for keys it generated. Further tests fix which
 * members count and the exact error for each missing one. The Python and josepy comparisons go
 * through the shared test helpers; the rest need only the library.
 */
#include "acme/engine/jwk_thumbprint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/engine/testing/jws_test_support.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::engine {
namespace {

using base::testing::IsErrWithText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using ::testing::Eq;
using ::testing::StartsWith;

// Throws on a key that does not parse, so a mistake in a test's own JSON fails that test at once
// and is not taken for a thumbprint error.
Jwk read_key(std::string_view text) {
    auto key = state::json::read_document<Jwk>(text, state::read_jwk);
    if (!key) throw std::runtime_error(key.error());
    return *key;
}

// RFC 7638 section 3.1.
constexpr std::string_view kRfc7638Key =
    R"({"kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw","e":"AQAB","alg":"RS256","kid":"2011-04-29"})";

TEST(JwkThumbprintTest, MatchesTheRfcExample) {
    EXPECT_THAT(jwk_thumbprint(read_key(kRfc7638Key)), IsOkAndHolds(std::string("NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs")));
}

// Starts from a key with only its required members and adds others: the thumbprint must stay the
// same for extra members and change for any change to the text of a required one.
TEST(JwkThumbprintTest, UsesOnlyTheRequiredMembersAsReceived) {
    const std::string ec =
        R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0")";
    // The `ec` text has no closing brace, so that each use can append further members before
    // closing it.
    const auto plain = jwk_thumbprint(read_key(ec + "}"));
    ASSERT_THAT(plain, IsOk());
    EXPECT_EQ(plain->size(), 43u);
    EXPECT_THAT(jwk_thumbprint(read_key(ec + R"(,"alg":"ES256","use":"sig","kid":"k1","n":"AQAB"})")), IsOkAndHolds(*plain));

    // A leading zero in n names the same RSA key, but not the same thumbprint.
    const Jwk rsa = read_key(kRfc7638Key);
    Jwk padded = rsa;
    // Two more characters in front of `n` change the hashed text, and the text is all that counts.
    padded.n = "AA" + *rsa.n;
    EXPECT_NE(*jwk_thumbprint(padded), *jwk_thumbprint(rsa));
    // Nothing is decoded or checked: any texts make a thumbprint.
    EXPECT_THAT(jwk_thumbprint(Jwk{"EC", "P-999", "!", "", std::nullopt, std::nullopt}), IsOk());
}

// The keys are built as structs, not read from JSON, so the refusals seen here come from
// `jwk_thumbprint` itself and not from the reader.
TEST(JwkThumbprintTest, RefusesKeysWithoutTheirRequiredMembers) {
    struct Case {
        Jwk key;
        std::string text;
    };
    // The initialisers run kty, crv, x, y, n, e. Where several members are missing, the first in
    // the order of checks is named: an EC key without crv, x and y reports the curve, and having
    // "n" and "e" does not help it.
    const Case cases[] = {
        {Jwk{"EC", std::nullopt, "x", "y", {}, {}}, "Invalid JWS: Missing EC curve"},
        {Jwk{"EC", std::nullopt, std::nullopt, std::nullopt, {}, {}}, "Invalid JWS: Missing EC curve"},
        {Jwk{"EC", "P-256", std::nullopt, "y", {}, {}}, "Invalid JWS: Missing EC x"},
        {Jwk{"EC", "P-256", "x", std::nullopt, {}, {}}, "Invalid JWS: Missing EC y"},
        {Jwk{"EC", std::nullopt, std::nullopt, std::nullopt, "n", "e"}, "Invalid JWS: Missing EC curve"},
        {Jwk{"RSA", {}, {}, {}, std::nullopt, "AQAB"}, "Invalid JWS: Missing RSA n"},
        {Jwk{"RSA", {}, {}, {}, std::nullopt, std::nullopt}, "Invalid JWS: Missing RSA n"},
        {Jwk{"RSA", {}, {}, {}, "n", std::nullopt}, "Invalid JWS: Missing RSA e"},
        {Jwk{"OKP", "Ed25519", "x", {}, {}, {}}, "Invalid JWS: Unsupported key type: OKP"},
        {Jwk{"rsa", {}, {}, {}, "n", "e"}, "Invalid JWS: Unsupported key type: rsa"},
        {Jwk{"", {}, {}, {}, {}, {}}, "Invalid JWS: Unsupported key type: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_THAT(jwk_thumbprint(c.key), IsErrWithText(Eq(c.text)));
    }
    // The byte 0xFF is not UTF-8, so writing the JSON fails. Only the prefix is compared, because
    // the rest is the JSON library's own wording.
    EXPECT_THAT(jwk_thumbprint(Jwk{"EC", "\xff", "x", "y", {}, {}}), IsErrWithText(StartsWith("Invalid JWS: JSON error: ")));
}

// Python writes the same canonical JSON (sorted names, no white space, UTF-8 as is) for member
// texts that need escaping.
TEST(JwkThumbprintTest, AgreesWithPythonOnTextsThatNeedEscaping) {
    const Jwk keys[] = {
        Jwk{"EC", "P-256", "quote\"back\\slash/", "tab\tnl\nnul\x01\x1f\x7f", {}, {}},
        Jwk{"RSA", {}, {}, {}, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x94\x91", "\u2028"},
    };
    for (const Jwk& key : keys) {
        // Order and escaping of this input do not matter: Python parses it and writes its own
        // sorted, compact text, so the comparison does not lean on the C++ writer's output.
        nlohmann::json members = key.kty == "EC" ? nlohmann::json{{"kty", key.kty}, {"crv", *key.crv}, {"x", *key.x}, {"y", *key.y}}
                                                 : nlohmann::json{{"kty", key.kty}, {"n", *key.n}, {"e", *key.e}};
        const std::string script =
            "import base64, hashlib, json, sys\n"
            "text = json.dumps(json.loads(sys.stdin.read()), separators=(',', ':'), sort_keys=True, ensure_ascii=False)\n"
            "print(base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).decode().rstrip('='))\n";
        const auto python = testing::run_python_script(script, members.dump());
        ASSERT_TRUE(python.ok()) << python.output;
        // `print` ends its line with a newline; the first 43 characters are the thumbprint without
        // it.
        EXPECT_THAT(jwk_thumbprint(key), IsOkAndHolds(python.output.substr(0, 43)));
    }
}

// josepy computes the thumbprint of the keys it makes; ours must be the same text.
TEST(JwkThumbprintTest, AgreesWithJosepy) {
    // Covers EC keys on two curves and an RSA key, so both branches are compared.
    for (const std::string alg : {"ES256", "ES384", "RS256"}) {
        SCOPED_TRACE(alg);
        const auto signed_requests = testing::josepy_sign(alg, {});
        EXPECT_THAT(jwk_thumbprint(read_key(signed_requests.jwk.dump())), IsOkAndHolds(signed_requests.thumbprint));
    }
}

}  // namespace
}  // namespace drelm::acme::engine
