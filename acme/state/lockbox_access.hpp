#pragma once
// How the server and the commands reach the lockbox: finding the operator's passphrase, opening
// `keystore.db` of a state directory, reading a stored key as text, and moving plaintext key
// files of older installations into the lockbox.
//
// Every open, get and store costs one Argon2id derivation on the calling thread (see
// common/lockbox.hpp): from the asynchronous server, call these on the blocking pool.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "common/lockbox.hpp"

namespace drelm::acme::state {

// The failure of these operations: a message of their own, an operating-system error, or the
// lockbox's error. The display text is the message, the system's text or the lockbox error's.
class LockboxAccessError {
public:
    enum class Kind { Message, Io, Lockbox };

    // `cause`: the lockbox error the message reports, so that callers can tell a wrong
    // passphrase from a damaged file without reading the text.
    static LockboxAccessError message(std::string text, std::optional<common::LockboxError> cause = std::nullopt) {
        return {Kind::Message, std::move(text), std::move(cause)};
    }
    static LockboxAccessError io(std::string text) { return {Kind::Io, std::move(text), std::nullopt}; }
    static LockboxAccessError lockbox(common::LockboxError error) {
        std::string text = error.to_string();
        return {Kind::Lockbox, std::move(text), std::move(error)};
    }

    Kind kind() const { return kind_; }
    // The lockbox's own error behind this one, where there is one.
    const std::optional<common::LockboxError>& lockbox_error() const { return lockbox_error_; }
    const std::string& to_string() const { return text_; }

private:
    LockboxAccessError(Kind kind, std::string text, std::optional<common::LockboxError> error)
        : kind_(kind), text_(std::move(text)), lockbox_error_(std::move(error)) {}

    Kind kind_;
    std::string text_;
    std::optional<common::LockboxError> lockbox_error_;
};

template <typename T>
using LockboxAccessResult = base::Result<T, LockboxAccessError>;

// The environment's passphrase: DRELM_LOCKBOX_PASSPHRASE, else DRELM_KEYSTORE_PASSPHRASE (taking
// it logs INFO "Using deprecated DRELM_KEYSTORE_PASSPHRASE — please migrate to
// DRELM_LOCKBOX_PASSPHRASE" under `log_target`). A variable that is empty or not UTF-8 counts as
// unset. The value is used byte for byte.
std::optional<base::SecretString> passphrase_from_environment(std::string_view log_target);

// The environment's passphrase, else a prompt without echo on the terminal ("Enter lockbox
// passphrase: ", on standard error; an empty entry asks again). Without a usable variable and
// without a terminal on standard input: "No TTY available and DRELM_LOCKBOX_PASSPHRASE
// environment variable not set. Set the environment variable or run interactively."
LockboxAccessResult<base::SecretString> get_lockbox_passphrase();

// The prompt itself, reading `input` and writing to `output` (both terminals): "not a terminal"
// when `output` is not one.
LockboxAccessResult<base::SecretString> prompt_lockbox_passphrase(int input, int output);

// Opens (or creates) `<state_dir>/keystore.db` and narrows the file to mode 0600. Failures of
// the open read "Failed to open lockbox: {}" with the lockbox error ("Wrong passphrase").
LockboxAccessResult<common::Lockbox> open_lockbox(const std::filesystem::path& state_dir, std::string_view passphrase);

// A stored value as text: "Failed to load key '{}' from lockbox: {}" when it cannot be read,
// "Key '{}' is not valid UTF-8" when it is not text. The decrypted bytes are wiped either way.
LockboxAccessResult<base::SecretString> load_key_from_lockbox(common::Lockbox& lockbox, std::string_view name);

// The plaintext key files that older installations kept, in the order they are migrated.
struct PlaintextKeyFile {
    std::string_view path;  // relative to the state directory
    std::string_view key_name;
    std::string_view description;
};
inline constexpr PlaintextKeyFile kPlaintextKeyFiles[] = {
    {"ca/root.key", common::kLockboxRootCaKey, "Root CA key"},
    {"ca/issuing.key", common::kLockboxIssuingCaKey, "Issuing CA key"},
    {"tls/server.key", common::kLockboxTlsServerKey, "TLS server key"},
    {"ca/pending.key", common::kLockboxPendingSubordinateKey, "Pending subordinate key"},
};

// Moves each plaintext key file into the lockbox: stores it (no algorithm, the description
// above), overwrites the file with zeros, deletes it and prints "    ✓ Migrated <description> to
// lockbox". A file whose key the lockbox already holds is not stored again: it is destroyed the
// same way when the stored value is the same bytes, and kept, with a WARN naming it, when the
// lockbox holds a different key under that name. Returns the number of keys stored by this
// call; the first failure of a read, store or removal ends the migration (keys moved before it
// stay moved).
LockboxAccessResult<std::size_t> migrate_plaintext_keys(const std::filesystem::path& state_dir,
                                                        common::Lockbox& lockbox);

}  // namespace drelm::acme::state
