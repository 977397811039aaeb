#pragma once
// Sealing small secrets (PEM private keys, service passwords, the lockbox marker) under a
// passphrase: Argon2id turns the passphrase and a fresh random salt into an AES-256-GCM key,
// and the value is encrypted under a fresh random nonce.
//
// The parameters are fixed, because every sealed value on disk depends on them: Argon2id
// version 19, 65536 KiB of memory, 3 passes, 4 lanes, a 32-byte key, a 16-byte salt, no pepper
// and no associated data. No derived key is cached: every call pays one full derivation (about
// 0.1-0.3 s and 64 MiB), so these are blocking calls that belong on the blocking thread pool.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "common/common_error.hpp"

namespace drelm::common {

inline constexpr std::size_t kPassphraseSaltSize = 16;
inline constexpr std::size_t kPassphraseNonceSize = 12;
inline constexpr std::size_t kDerivedKeySize = 32;

inline constexpr std::uint32_t kArgon2MemoryKib = 65536;
inline constexpr std::uint32_t kArgon2Passes = 3;
inline constexpr std::uint32_t kArgon2Lanes = 4;

// What decryption needs besides the passphrase. Nothing in it is secret.
struct EncryptedData {
    base::Bytes ciphertext;  // encrypted bytes followed by the 16-byte tag
    std::array<std::uint8_t, kPassphraseSaltSize> salt{};
    std::array<std::uint8_t, kPassphraseNonceSize> nonce{};

    bool operator==(const EncryptedData&) const = default;
};

// The passphrase's UTF-8 bytes, used byte for byte, under Argon2id with the fixed parameters.
// Fails with KeyDerivation "Argon2 hash: <reason>".
base::Result<base::SecretBytes, CommonError> derive_key_from_passphrase(
    std::string_view passphrase, std::span<const std::uint8_t, kPassphraseSaltSize> salt);

// Seals `plaintext` under a fresh salt and nonce. Fails with KeyDerivation, or Encryption
// carrying the cipher failure text.
base::Result<EncryptedData, CommonError> encrypt_with_passphrase(std::string_view passphrase,
                                                                 base::ByteView plaintext);

// Opens a sealed value. A wrong passphrase and any altered byte fail alike, with Decryption
// carrying the cipher failure text. The plaintext wipes itself when released.
base::Result<base::SecretBytes, CommonError> decrypt_with_passphrase(const EncryptedData& data,
                                                                     std::string_view passphrase);

}  // namespace drelm::common
