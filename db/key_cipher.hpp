#pragma once
// The key cipher of the PostgreSQL store: the AES-256-GCM key under which CA private keys in
// `ca_state` are sealed. A CA private key is never written to the database, or used from it,
// in the clear: without a key cipher the store writes no key and refuses to open one.
//
// The operator supplies the key as a file named by DRELM_DATABASE_KEY_FILE: exactly 32 bytes,
// raw or as 64 hexadecimal digits (a trailing line break is allowed), in a regular file that
// neither group nor others may access (mode 0600 or stricter), for example
//   head -c 32 /dev/urandom > /etc/drelm-acme/database.key && chmod 600 /etc/drelm-acme/database.key
// Without the variable there is no key cipher, as server start-up has always had it.

#include <filesystem>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "db/store_error.hpp"

namespace drelm::db {

inline constexpr const char* kDatabaseKeyFileVariable = "DRELM_DATABASE_KEY_FILE";

class KeyCipher {
public:
    // Exactly 32 bytes.
    static base::Result<KeyCipher, StoreError> from_key(base::ByteView key);
    // The key file as described above; the error names the file but never its contents.
    static base::Result<KeyCipher, StoreError> from_file(const std::filesystem::path& path);

    KeyCipher(KeyCipher&&) noexcept = default;
    KeyCipher& operator=(KeyCipher&&) noexcept = default;

    base::ByteView key() const { return key_.view(); }

private:
    explicit KeyCipher(base::SecretBytes key) : key_(std::move(key)) {}
    base::SecretBytes key_;  // wiped when released
};

// The key cipher from DRELM_DATABASE_KEY_FILE; nothing when the variable is unset or empty.
base::Result<std::optional<KeyCipher>, StoreError> key_cipher_from_environment();

struct SealedKey {
    base::Bytes ciphertext;  // encrypted bytes followed by the 16-byte tag
    base::Bytes nonce;       // 12 random bytes
};

// Seals a private key under a fresh random nonce.
base::Result<SealedKey, StoreError> aead_encrypt(const KeyCipher& cipher, base::ByteView plaintext);

// Opens ciphertext-with-tag under the 12-byte nonce; Decryption carrying the cipher failure
// text when authentication fails.
base::Result<base::SecretBytes, StoreError> aead_decrypt(const KeyCipher& cipher, base::ByteView ciphertext,
                                                         base::ByteView nonce);

}  // namespace drelm::db
