/*
 * Checks how CommonError's factories, texts and names fit together. A table drives one error of
 * each kind through to_string and kind_name, and a second test covers the io overload that takes a
 * std::error_code.
 */
#include "common/common_error.hpp"

#include <gtest/gtest.h>

namespace drelm::common {
namespace {

TEST(CommonError, EveryKindShowsItsFixedPrefix) {
    struct Case {
        CommonError error;
        const char* shown;
        const char* name;
    };
    // One row per kind, in enum order. Nothing ties the table's length to kTexts, so a new kind
    // needs its row added by hand.
    const Case cases[] = {
        {CommonError::io("disk full"), "IO error: disk full", "Io"},
        {CommonError::json("expected value"), "JSON error: expected value", "Json"},
        {CommonError::backup("x"), "Backup error: x", "Backup"},
        {CommonError::restore("x"), "Restore error: x", "Restore"},
        {CommonError::integrity_check("x"), "Integrity check failed: x", "IntegrityCheck"},
        {CommonError::encryption("x"), "Encryption error: x", "Encryption"},
        {CommonError::decryption("x"), "Decryption error: x", "Decryption"},
        {CommonError::key_derivation("x"), "Key derivation error: x", "KeyDerivation"},
        {CommonError::permission("x"), "Permission error: x", "Permission"},
        {CommonError::installation("x"), "Installation error: x", "Installation"},
        {CommonError::config("bad port"), "Configuration error: bad port", "Config"},
        {CommonError::service("x"), "Service error: x", "Service"},
        {CommonError::user_group("x"), "User/group error: x", "UserGroup"},
        {CommonError::other("just this"), "just this", "Other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.shown);
        // The name is a string_view, so this compares characters and not pointers.
        EXPECT_EQ(kind_name(c.error.kind()), c.name);
    }
    EXPECT_EQ(CommonError::config("bad port").debug_string(), "Config(\"bad port\")");
}

TEST(CommonError, IoCarriesTheSystemMessage) {
    const auto code = std::make_error_code(std::errc::no_such_file_or_directory);
    // The wording of a system message belongs to the standard library, so the expected text is
    // built from the same code.
    EXPECT_EQ(CommonError::io(code).to_string(), "IO error: " + code.message());
}

}  // namespace
}  // namespace drelm::common
