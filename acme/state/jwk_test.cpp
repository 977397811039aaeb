// The text form an account key is stored in: written compactly in fixed member order, read back
// strictly (nothing but white space after the object, no member twice).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/state/jwk.hpp"

namespace drelm::acme::state {
namespace {

TEST(JwkTextTest, WritesTheMembersThatAreSetInOrderAndNoKeyAsNull) {
    const Jwk ec{"EC", "P-256", "xx", "yy", std::nullopt, std::nullopt};
    const Jwk rsa{"RSA", std::nullopt, std::nullopt, std::nullopt, "nn", "AQAB"};
    EXPECT_EQ(jwk_to_json_text(ec).value(), R"({"kty":"EC","crv":"P-256","x":"xx","y":"yy"})");
    EXPECT_EQ(jwk_to_json_text(rsa).value(), R"({"kty":"RSA","n":"nn","e":"AQAB"})");
    EXPECT_EQ(jwk_to_json_text(std::nullopt).value(), "null");
    for (const Jwk& key : {ec, rsa}) EXPECT_EQ(parse_jwk_json(jwk_to_json_text(key).value()).value(), key);
}

TEST(JwkTextTest, ReadsOneObjectAndWhiteSpaceOnly) {
    const Jwk ec{"EC", "P-256", "xx", "yy", std::nullopt, std::nullopt};
    struct Case {
        std::string text;
        std::optional<Jwk> key;  // nothing: refused
    };
    const std::vector<Case> cases = {
        {R"({"kty":"EC","crv":"P-256","x":"xx","y":"yy"})", ec},
        {"{\"y\": \"yy\", \"x\": \"xx\", \"kty\": \"EC\", \"crv\": \"P-256\"} \t\r\n", ec},  // as jsonb gives it back
        {R"({"kty":"EC","crv":"P-256","x":"xx","y":"yy","kid":"k","alg":"ES256","n":null})", ec},
        {R"({"kty":"EC","crv":"P-256","x":"xx","y":"yy"} x)", std::nullopt},
        {R"({"kty":"EC","x":"xx","x":"xx"})", std::nullopt},
        {R"({"crv":"P-256"})", std::nullopt},
        {R"({"kty":1})", std::nullopt},
        {R"(["EC"])", std::nullopt},
        {"null", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto read = parse_jwk_json(c.text);
        if (c.key) {
            ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.key) << c.text;
        } else {
            EXPECT_FALSE(read.has_value()) << c.text;
        }
    }
    EXPECT_EQ(parse_jwk_json(R"({"kty":"EC","x":"a","x":"b"})").error(), "duplicate field `x` at line 1 column 23");
}

}  // namespace
}  // namespace drelm::acme::state
