/*
 * Checks the error table from two sides: chosen errors against their exact display text and code
 * name, and then the whole enum for duplicates. The first test shows that a row belongs to its
 * kind, the second that no two rows look alike.
 */
#include "core/algo/core_error.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace drelm::core::algo {
namespace {

TEST(CoreErrorTest, DisplayTextIsTheFixedTextWithTheDetail) {
    struct Case {
        CoreError error;
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {CoreError::encoding("BitString: too long"), "Encoding error: BitString: too long", "Encoding"},
        {CoreError::decoding("DER element too short"), "Decoding error: DER element too short", "Decoding"},
        {CoreError::invalid_signature("Invalid ML-DSA-65 signature length"),
         "Invalid signature: Invalid ML-DSA-65 signature length", "InvalidSignature"},
        {CoreError::invalid_csr("Invalid public key BitString"), "Invalid CSR: Invalid public key BitString", "InvalidCsr"},
        {CoreError::invalid_certificate("x"), "Invalid certificate: x", "InvalidCertificate"},
        {CoreError::unsupported_algorithm("1.2.3"), "Unsupported algorithm: 1.2.3", "UnsupportedAlgorithm"},
        {CoreError::policy_violation("Use init_root only for Root CAs"),
         "Policy violation: Use init_root only for Root CAs", "PolicyViolation"},
        {CoreError::fips_violation("Ed25519"), "FIPS 140-3 violation: Ed25519", "FipsViolation"},
        {CoreError::key_generation("out of entropy"), "Key generation error: out of entropy", "KeyGeneration"},
        {CoreError::internal(""), "Internal error: ", "Internal"},
        // The one kind without a detail shows its text alone, whatever detail it was given.
        {CoreError::ca_not_initialized(), "CA not initialized", "CaNotInitialized"},
        {CoreError(CoreError::Kind::CaNotInitialized, "ignored"), "CA not initialized", "CaNotInitialized"},
    };
    // Both columns come from the same table row, so a row out of enum order shows up in the text
    // and in the name.
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(kind_name(c.error.kind()), c.name);
    }
}

TEST(CoreErrorTest, EveryKindHasItsOwnNameAndPrefix) {
    // A copy-paste slip in the text table would give two kinds the same display.
    std::set<std::string> names, texts;
    // Walks the kinds by number, which relies on gapless values and on Internal being last; a kind
    // placed after it would be skipped.
    for (int k = 0; k <= static_cast<int>(CoreError::Kind::Internal); ++k) {
        // The same detail for every kind, so the texts can differ only through the table.
        CoreError e(static_cast<CoreError::Kind>(k), "d");
        // insert() reports false in second for a value already present, and k then names the later
        // kind of the clashing pair.
        EXPECT_TRUE(names.insert(std::string(kind_name(e.kind()))).second) << k;
        EXPECT_TRUE(texts.insert(e.to_string()).second) << k;
    }
}

}  // namespace
}  // namespace drelm::core::algo
