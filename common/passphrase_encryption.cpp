#include "common/passphrase_encryption.hpp"

#include <argon2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/random.hpp"
#include "common/aes_gcm.hpp"

namespace drelm::common {

base::Result<base::SecretBytes, CommonError> derive_key_from_passphrase(
    std::string_view passphrase, std::span<const std::uint8_t, kPassphraseSaltSize> salt) {
    base::SecretBytes key(kDerivedKeySize);
    const int rc = argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes,
                                     passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                                     key.data(), key.size());
    if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) {
        // Like any other allocation failure, running out of memory here is not an error a
        // caller could handle.
        std::fprintf(stderr, "Error: %s\n", argon2_error_message(rc));
        std::fflush(stderr);
        std::abort();
    }
    if (rc != ARGON2_OK) {
        key.wipe();
        return base::Err(CommonError::key_derivation(std::string("Argon2 hash: ") + argon2_error_message(rc)));
    }
    return key;
}

base::Result<EncryptedData, CommonError> encrypt_with_passphrase(std::string_view passphrase,
                                                                 base::ByteView plaintext) {
    EncryptedData out;
    base::fill_random_or_exit(out.salt);
    const base::SecretBytes key = DRELM_TRY(derive_key_from_passphrase(passphrase, out.salt));
    base::fill_random_or_exit(out.nonce);
    auto sealed = aes256gcm_seal(key.view(), out.nonce, plaintext);
    if (!sealed) return base::Err(CommonError::encryption(std::string(kCipherFailureText)));
    out.ciphertext = std::move(*sealed);
    return out;
}

base::Result<base::SecretBytes, CommonError> decrypt_with_passphrase(const EncryptedData& data,
                                                                     std::string_view passphrase) {
    const base::SecretBytes key = DRELM_TRY(derive_key_from_passphrase(passphrase, data.salt));
    auto plain = aes256gcm_open(key.view(), data.nonce, data.ciphertext);
    if (!plain) return base::Err(CommonError::decryption(std::string(kCipherFailureText)));
    return std::move(*plain);
}

}  // namespace drelm::common
