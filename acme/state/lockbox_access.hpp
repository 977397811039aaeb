#pragma once
// How the server and the commands reach the lockbox: finding the operator's passphrase, opening
// `keystore.db` of a state directory, reading a stored key as text, and moving plaintext key
// files of older installations into the lockbox.
//
// Every open, get and store costs one Argon2id derivation on the calling thread (see
// common/lockbox.hpp): from the asynchronous server, call these on the blocking pool.
//
// Failures are state errors with the messages given below: WrongPassphrase when the lockbox
// refuses the passphrase, LockboxLocked when no passphrase can be had, NotFound for a key the
// lockbox does not hold, Damaged for a stored value that cannot be opened or is not text, Lockbox
// for a failing database, Io for the operating system's failures.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "acme/state/state_error.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "common/lockbox.hpp"

namespace drelm::acme::state {

// The environment's passphrase: DRELM_LOCKBOX_PASSPHRASE, else DRELM_KEYSTORE_PASSPHRASE (taking
// it logs INFO "Using deprecated DRELM_KEYSTORE_PASSPHRASE — please migrate to
// DRELM_LOCKBOX_PASSPHRASE" under `log_target`). A variable that is empty or not UTF-8 counts as
// unset. The value is used byte for byte.
//
// Both variables leave the environment once read, whatever they held: their values are wiped
// where they lie and the variables removed, so that no child process (hooks, the ACME clients a
// test starts, a shell the wizard opens) inherits the passphrase. The environment therefore gives
// the passphrase once per process: a caller that needs it again keeps what it got and passes it
// on (to `open_lockbox`, or as the passphrase argument of the CA loaders).
std::optional<base::SecretString> passphrase_from_environment(std::string_view log_target);

// The environment's passphrase, else a prompt without echo on the terminal ("Enter lockbox
// passphrase: ", on standard error; an empty entry asks again; "not a terminal" when standard
// error is not one). Without a usable variable and without a terminal on standard input: "No TTY
// available and DRELM_LOCKBOX_PASSPHRASE environment variable not set. Set the environment
// variable or run interactively."
base::Result<base::SecretString, StateError> get_lockbox_passphrase();

// Opens (or creates) `<state_dir>/keystore.db` and narrows the file to mode 0600. Failures of
// the open read "Failed to open lockbox: {}" with the lockbox error ("Wrong passphrase").
base::Result<common::Lockbox, StateError> open_lockbox(const std::filesystem::path& state_dir,
                                                       std::string_view passphrase);

// A stored value as text: "Failed to load key '{}' from lockbox: {}" when it cannot be read,
// "Key '{}' is not valid UTF-8" when it is not text. The decrypted bytes are wiped either way.
base::Result<base::SecretString, StateError> load_key_from_lockbox(common::Lockbox& lockbox,
                                                                   std::string_view name);

// Overwrites a plaintext key file's bytes with zeros where they lie (without truncating it
// first, which would free the blocks holding the key), flushes them to disk and deletes the file.
// Io with the system's message when any of that fails.
base::Result<void, StateError> destroy_plaintext_key_file(const std::filesystem::path& path);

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
// above), overwrites the file's bytes where they lie with zeros (without truncating it first,
// which would free the blocks holding the key), flushes them to disk, deletes it and prints
// "    ✓ Migrated <description> to lockbox". A file whose key the lockbox already holds is not
// stored again: it is destroyed the same way when the stored value is the same bytes, and kept,
// with a WARN naming it, when the lockbox holds a different key under that name. Returns the
// number of keys stored by this call; the first failure of a read, store or removal ends the
// migration (keys moved before it stay moved).
base::Result<std::size_t, StateError> migrate_plaintext_keys(const std::filesystem::path& state_dir,
                                                             common::Lockbox& lockbox);

}  // namespace drelm::acme::state
