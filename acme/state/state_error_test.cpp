/*
 * Pins how state errors read and how failures of the lower layers are sorted into kinds. Errors
 * are built by the named factories or from a file or lockbox failure, then compared as whole
 * values or by kind and text, so a changed message or mapping fails here.
 */
#include "acme/state/state_error.hpp"

#include <gtest/gtest.h>

#include "base/json_file.hpp"
#include "common/lockbox.hpp"

namespace drelm::acme::state {
namespace {

using Kind = StateError::Kind;

TEST(StateError, ShowsItsMessageAndNamesItsKind) {
    const StateError error = StateError::wrong_passphrase("Failed to open lockbox: Wrong passphrase");
    EXPECT_EQ(error.to_string(), "Failed to open lockbox: Wrong passphrase");
    EXPECT_EQ(error.debug_string(), "WrongPassphrase(\"Failed to open lockbox: Wrong passphrase\")");
    EXPECT_EQ(kind_name(Kind::UnsupportedAlgorithm), "UnsupportedAlgorithm");
    EXPECT_EQ(kind_name(Kind::Internal), "Internal");
    // Equality covers the kind as well as the text; without that, the whole-value comparisons in
    // the next test would miss a wrong kind.
    EXPECT_NE(StateError::io("x"), StateError::damaged("x"));
}

TEST(StateError, FileAndLockboxFailuresKeepTheirKind) {
    const base::FileError json{base::FileErrorKind::Json, "/s/ca/config.json", "duplicate member"};
    const base::FileError rename{base::FileErrorKind::Rename, "/s/ca/config.json", "rename: No space left on device"};
    // The text taken from a file error holds its prefix and detail but not the path.
    EXPECT_EQ(StateError::from_file(json), StateError::damaged("JSON error: duplicate member"));
    EXPECT_EQ(StateError::from_file(rename), StateError::io("I/O error: rename: No space left on device"));
    EXPECT_EQ(StateError::from_file(rename, "Failed"), StateError::io("Failed"));

    const std::pair<common::LockboxError, Kind> cases[] = {
        {common::LockboxError::wrong_passphrase(), Kind::WrongPassphrase},
        {common::LockboxError::key_not_found("root-ca"), Kind::NotFound},
        {common::LockboxError::encryption("Decryption error: x"), Kind::Damaged},
        {common::LockboxError::sqlite("database is locked"), Kind::Lockbox},
        {common::LockboxError::io(std::make_error_code(std::errc::io_error)), Kind::Io},
    };
    for (const auto& [cause, kind] : cases) {
        const StateError error = StateError::from_lockbox(cause, "Failed: " + cause.to_string());
        EXPECT_EQ(error.kind(), kind) << cause.debug_string();
        // The message is exactly what was passed in: the cause's own text is there only because
        // the caller joined it on.
        EXPECT_EQ(error.to_string(), "Failed: " + cause.to_string());
    }
}

}  // namespace
}  // namespace drelm::acme::state
