#pragma once
// AES-256-GCM with a 12-byte nonce, a 16-byte tag appended to the ciphertext, and no associated
// data: the one cipher behind passphrase encryption, the lockbox and the database key cipher.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace drelm::common {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// The one short text every cipher failure carries, sealing or opening alike. The cipher tells
// nothing more (a wrong key, a changed byte and a cut ciphertext look the same), so neither do we.
inline constexpr std::string_view kCipherFailureText = "AES-256-GCM failure";

// Encrypts `plaintext`; returns the ciphertext followed by the tag, or nothing when the cipher
// fails (a key or nonce of the wrong size included).
std::optional<base::Bytes> aes256gcm_seal(base::ByteView key, base::ByteView nonce,
                                          base::ByteView plaintext);

// Authenticates and decrypts ciphertext-with-tag; nothing when authentication fails, including a
// ciphertext shorter than the tag. The plaintext wipes itself when released.
std::optional<base::SecretBytes> aes256gcm_open(base::ByteView key, base::ByteView nonce,
                                                base::ByteView sealed);

}  // namespace drelm::common
