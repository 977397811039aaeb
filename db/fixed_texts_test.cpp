/*
 * Pins the exact strings and numbers that the store's error, revocation and audit types produce,
 * so a change to one of them fails here. The checks work on plain values, need no database
 * connection and share no state between tests. Expected texts are spelled out as literals, so a
 * deliberate change of wording has to be repeated here.
 */
#include <gtest/gtest.h>

#include "db/records.hpp"
#include "db/store_error.hpp"

namespace drelm::db {
namespace {

TEST(StoreError, EveryKindShowsItsFixedPrefix) {
    const std::pair<StoreError, const char*> cases[] = {
        {StoreError::database("connection refused"), "Database error: connection refused"},
        {StoreError::not_found("ACME order not found: o1"), "Not found: ACME order not found: o1"},
        {StoreError::already_exists("x"), "Already exists: x"},
        {StoreError::encryption("x"), "Encryption error: x"},
        {StoreError::decryption("x"), "Decryption error: x"},
        {StoreError::key_derivation("x"), "Key derivation error: x"},
        {StoreError::invalid_state("Missing key nonce"), "Invalid state: Missing key nonce"},
        {StoreError::migration("x"), "Migration error: x"},
        {StoreError::conflict("x"), "Conflict: x"},
        {StoreError::other("x"), "Other error: x"},
    };
    for (const auto& [error, shown] : cases) EXPECT_EQ(error.to_string(), shown);
}

TEST(RevocationReason, TextsAndCodesFollowCrlReason) {
    const std::tuple<RevocationReason, const char*, int> cases[] = {
        {RevocationReason::Unspecified, "unspecified", 0},
        {RevocationReason::KeyCompromise, "keyCompromise", 1},
        {RevocationReason::CaCompromise, "caCompromise", 2},
        {RevocationReason::AffiliationChanged, "affiliationChanged", 3},
        {RevocationReason::Superseded, "superseded", 4},
        {RevocationReason::CessationOfOperation, "cessationOfOperation", 5},
        {RevocationReason::CertificateHold, "certificateHold", 6},
        {RevocationReason::RemoveFromCrl, "removeFromCRL", 8},
        {RevocationReason::PrivilegeWithdrawn, "privilegeWithdrawn", 9},
        {RevocationReason::AaCompromise, "aaCompromise", 10},
    };
    // Checks each row in both directions: 8 must come back as RemoveFromCrl, not merely be
    // produced from it.
    for (const auto& [reason, text, code] : cases) {
        EXPECT_EQ(reason_text(reason), text);
        EXPECT_EQ(reason_code(reason), code);
        EXPECT_EQ(reason_from_code(code), reason);
    }
    // 7 is the gap between 6 and 8, and 11 is one past the last code. Both must give nothing, so a
    // range check with a cast would not do.
    EXPECT_EQ(reason_from_code(7), std::nullopt);
    EXPECT_EQ(reason_from_code(11), std::nullopt);
}

TEST(Audit, ActionAndTargetTexts) {
    EXPECT_EQ(AuditAction(AuditAction::Kind::CertificateIssued).text(), "certificate_issued");
    EXPECT_EQ(AuditAction(AuditAction::Kind::RequestIssued).text(), "request_issued");
    // Custom text passes through unchanged, spaces included.
    EXPECT_EQ(AuditAction::custom("key rotated by hand").text(), "key rotated by hand");
    EXPECT_EQ(AuditTargetType::certificate("0a1b").type_text(), "certificate");
    EXPECT_EQ(AuditTargetType::certificate("0a1b").id(), "0a1b");
    EXPECT_EQ(AuditTargetType::system().type_text(), "system");
    EXPECT_EQ(AuditTargetType::system().id(), std::nullopt);
    // A missing comment appears as an explicit null instead of dropping the key. Comparing the
    // dumped string also fixes the key order.
    EXPECT_EQ(revoked_certificate_audit_details(RevocationReason::KeyCompromise, std::nullopt).dump(),
              R"({"reason":"keyCompromise","comment":null})");
}

}  // namespace
}  // namespace drelm::db
