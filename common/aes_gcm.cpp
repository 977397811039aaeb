/*
 * Encrypts and decrypts whole byte strings with AES-256-GCM through OpenSSL's EVP interface. Both
 * directions check the sizes, prepare a fresh context, pass the data through in one update and let
 * the final call settle the tag. They share no state between calls, only the layout of ciphertext
 * followed by tag. Failures come back as an empty optional.
 */
#include "common/aes_gcm.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace drelm::common {

namespace {

struct CtxFree {
    // Freeing the context also cleanses the expanded key schedule inside it.
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP receives bare pointers, so wrong key or nonce lengths have to be caught here. It also takes
// lengths as int, hence the cap of INT_MAX - 16, which leaves room for the tag.
bool sizes_fit(base::ByteView key, base::ByteView nonce, std::size_t data_size) {
    return key.size() == kAesGcmKeySize && nonce.size() == kAesGcmNonceSize &&
           data_size <= static_cast<std::size_t>(INT_MAX) - kAesGcmTagSize;
}

}  // namespace

std::optional<base::Bytes> aes256gcm_seal(base::ByteView key, base::ByteView nonce,
                                          base::ByteView plaintext) {
    if (!sizes_fit(key, nonce, plaintext.size())) return std::nullopt;
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    // The cipher is set first without key or nonce, because the nonce length must be known before
    // the nonce itself is loaded.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;

    base::Bytes out(plaintext.size() + kAesGcmTagSize);
    int written = 0;
    // An empty plaintext skips the update, and the result is the 16-byte tag alone.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1)
        return std::nullopt;
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return std::nullopt;
    if (static_cast<std::size_t>(written + tail) != plaintext.size()) return std::nullopt;
    // The tag exists only once the final call has succeeded, so it is fetched last.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                            out.data() + plaintext.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<base::SecretBytes> aes256gcm_open(base::ByteView key, base::ByteView nonce,
                                                base::ByteView sealed) {
    if (sealed.size() < kAesGcmTagSize) return std::nullopt;
    // The length check above keeps this from wrapping: 48 sealed bytes give a body of 32, and 16
    // give 0.
    const std::size_t body = sealed.size() - kAesGcmTagSize;
    if (!sizes_fit(key, nonce, body)) return std::nullopt;
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;

    // Decrypt into a wiping buffer: if authentication fails below, the unauthenticated plaintext
    // is wiped with it.
    base::SecretBytes out(body);
    int written = 0;
    if (body != 0 &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(), static_cast<int>(body)) != 1)
        return std::nullopt;
    // OpenSSL takes the expected tag through a non-const pointer but only reads it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize),
                            const_cast<std::uint8_t*>(sealed.data() + body)) != 1)
        return std::nullopt;
    int tail = 0;
    // The tag is compared here, so until this call returns 1 the buffer holds unauthenticated
    // plaintext.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return std::nullopt;
    if (static_cast<std::size_t>(written + tail) != body) return std::nullopt;
    return out;
}

}  // namespace drelm::common
