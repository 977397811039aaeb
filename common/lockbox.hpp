#pragma once
// The lockbox: the private keys and service secrets of the system, each sealed separately under
// the operator's passphrase, in the SQLite file `keystore.db` (write-ahead-log journal).
//
// File format: one table
//   keys (name TEXT PRIMARY KEY NOT NULL, encrypted_data BLOB NOT NULL, algorithm TEXT,
//         created_at TEXT NOT NULL DEFAULT (datetime('now')), description TEXT)
// where encrypted_data is salt (16 bytes) || nonce (12) || AES-256-GCM ciphertext with its tag,
// as made by `encrypt_with_passphrase`. The row "__sentinel__" holds a fixed marker sealed under
// the passphrase, so that opening can tell a wrong passphrase from a right one.
//
// Every open, get_key and store_key costs one Argon2id derivation (64 MiB, 0.1-0.3 s) on the
// calling thread: from the asynchronous server, call them on the blocking thread pool. A
// `Lockbox` is used by one thread at a time; any number of them, in any number of processes,
// may be open on the same file, with SQLite's locking arbitrating (a lock is waited for up to
// 5 seconds).

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/bytes.hpp"
#include "base/kind_error.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

struct sqlite3;

namespace drelm::common {

// Names of the values the system keeps in the lockbox.
inline constexpr std::string_view kLockboxRootCaKey = "root-ca";
inline constexpr std::string_view kLockboxIssuingCaKey = "issuing-ca";
inline constexpr std::string_view kLockboxTlsServerKey = "tls-server";
inline constexpr std::string_view kLockboxPendingSubordinateKey = "pending-subordinate";
inline constexpr std::string_view kLockboxWindowsCaPassword = "windows-ca-password";
// Reserved for the passphrase check; `store_key` refuses it.
inline constexpr std::string_view kLockboxSentinelName = "__sentinel__";

struct LockboxErrorKinds {
    enum class Kind {
        Sqlite,
        Encryption,
        WrongPassphrase,
        KeyNotFound,  // the detail is the key name
        Io,
    };
    static constexpr std::array<base::ErrorKindText, 5> kTexts{{
        {"Sqlite", "SQLite error: {}"},
        {"Encryption", "Encryption error: {}"},
        {"WrongPassphrase", "Wrong passphrase"},
        {"KeyNotFound", "Key not found: {}"},
        {"Io", "IO error: {}"},
    }};
};

// `debug_string()` reads `KeyNotFound("root-ca")`, or the bare `WrongPassphrase`.
class LockboxError : public base::KindError<LockboxErrorKinds> {
public:
    using KindError::KindError;

    static LockboxError sqlite(std::string message) { return {Kind::Sqlite, std::move(message)}; }
    static LockboxError encryption(std::string detail) { return {Kind::Encryption, std::move(detail)}; }
    static LockboxError wrong_passphrase() { return {Kind::WrongPassphrase, {}}; }
    static LockboxError key_not_found(std::string_view name) { return {Kind::KeyNotFound, std::string(name)}; }
    static LockboxError io(const std::error_code& code) { return {Kind::Io, code.message()}; }
};

std::string_view kind_name(LockboxError::Kind kind);

class Lockbox {
public:
    // Opens the lockbox at `path`, creating the file (mode 0600), its table and the sentinel
    // when there is none yet; the first open fixes the passphrase. An existing file and its
    // "-wal" and "-shm" companions are narrowed to mode 0600 before the database is opened (Io
    // when that fails). An existing lockbox opens only with its passphrase (WrongPassphrase
    // otherwise). Failures of the database itself are reported as Sqlite, never as a wrong
    // passphrase.
    static base::Result<Lockbox, LockboxError> open(const std::filesystem::path& path,
                                                    std::string_view passphrase);

    // Whether a value of that name is stored. Decrypts nothing.
    base::Result<bool, LockboxError> contains(std::string_view name);

    // The decrypted value: KeyNotFound when no row has the name or its value is not a blob,
    // Encryption when the stored value cannot be opened, Sqlite when the database fails.
    base::Result<base::SecretBytes, LockboxError> get_key(std::string_view name);

    // Seals the value and inserts it, replacing any row of that name (whose algorithm and
    // description are then replaced too; created_at becomes the time of this write). The
    // sentinel's name is refused (Sqlite, "the name "__sentinel__" is reserved for the passphrase
    // check"): its row must keep the marker, or the lockbox would never open again.
    base::Result<void, LockboxError> store_key(std::string_view name, base::ByteView value,
                                               std::optional<std::string_view> algorithm,
                                               std::optional<std::string_view> description);

    Lockbox(Lockbox&& other) noexcept;
    Lockbox& operator=(Lockbox&& other) noexcept;
    Lockbox(const Lockbox&) = delete;
    Lockbox& operator=(const Lockbox&) = delete;
    // Closes the connection and wipes the passphrase copy.
    ~Lockbox();

private:
    Lockbox(sqlite3* db, base::SecretString passphrase) : db_(db), passphrase_(std::move(passphrase)) {}

    sqlite3* db_ = nullptr;
    base::SecretString passphrase_;
};

}  // namespace drelm::common
