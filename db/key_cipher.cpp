/*
 * Loads the 32-byte AES-256-GCM key and uses it to seal and open private keys. The key comes from
 * the caller's bytes or from a file, which the environment lookup may name; the resulting
 * KeyCipher is then passed to the encrypt and decrypt functions. Encryption returns the nonce
 * beside the ciphertext, and both must be kept, because decryption needs the same pair. Failures
 * come back as StoreError values.
 */
#include "db/key_cipher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "common/aes_gcm.hpp"

namespace drelm::db {

namespace {

StoreError key_file_error(const std::filesystem::path& path, std::string_view why) {
    return StoreError::other("Key cipher file " + path.string() + ": " + std::string(why));
}

bool is_hex_digit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

base::Result<KeyCipher, StoreError> KeyCipher::from_key(base::ByteView key) {
    // The constructor checks no length, so every path to it must establish the 32 bytes first.
    if (key.size() != common::kAesGcmKeySize)
        return base::Err(StoreError::other("a key cipher needs a key of exactly 32 bytes"));
    return KeyCipher(base::SecretBytes(key));
}

base::Result<KeyCipher, StoreError> KeyCipher::from_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return base::Err(key_file_error(path, std::strerror(errno)));
    struct stat st {};
    // Examines the open descriptor, not the path, so the checks and the read concern the same file
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so it is saved first.
        const int saved = errno;
        ::close(fd);
        return base::Err(key_file_error(path, std::strerror(saved)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return base::Err(key_file_error(path, "not a regular file"));
    }
    // The mask covers all group and other bits: 0600 and 0400 pass, while 0640 leaves 040 and is
    // refused.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        return base::Err(key_file_error(path, "group or others may access it; restrict it to its owner (chmod 600)"));
    }
    // Room for 64 hex digits and a line break, and one byte more to notice a longer file.
    base::SecretBytes contents(80);
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so this continues until end of file or a full
    // buffer.
    while (got < contents.size()) {
        const ssize_t n = ::read(fd, contents.data() + got, contents.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            return base::Err(key_file_error(path, std::strerror(saved)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    contents.resize(got);

    // Raw form goes first, so a binary key whose last byte equals a line break is not trimmed.
    if (contents.size() == common::kAesGcmKeySize) return KeyCipher(std::move(contents));

    std::size_t digits = contents.size();
    // Removes at most one line break: 66 bytes ending in CR LF become 65, then 64. A second LF
    // would leave 65 and be refused.
    if (digits > 0 && contents[digits - 1] == '\n') --digits;
    if (digits > 0 && contents[digits - 1] == '\r') --digits;
    bool hex = digits == 2 * common::kAesGcmKeySize;
    for (std::size_t i = 0; hex && i < digits; ++i) hex = is_hex_digit(contents[i]);
    if (!hex) return base::Err(key_file_error(path, "expected 32 bytes, raw or as 64 hexadecimal digits"));

    auto decoded = base::hex_decode(base::as_text(contents.view().first(digits)));
    if (!decoded) return base::Err(key_file_error(path, "expected 32 bytes, raw or as 64 hexadecimal digits"));
    return KeyCipher(base::SecretBytes::take(*decoded));
}

base::Result<std::optional<KeyCipher>, StoreError> key_cipher_from_environment() {
    const char* path = std::getenv(kDatabaseKeyFileVariable);
    // No path is a success without a cipher; a path that fails to load is an error, so the two
    // stay distinguishable.
    if (path == nullptr || *path == '\0') return std::optional<KeyCipher>{};
    auto cipher = DRELM_TRY(KeyCipher::from_file(path));
    return std::optional<KeyCipher>(std::move(cipher));
}

base::Result<SealedKey, StoreError> aead_encrypt(const KeyCipher& cipher, base::ByteView plaintext) {
    SealedKey out;
    out.nonce.resize(common::kAesGcmNonceSize);
    // GCM loses its protection if a nonce repeats under one key, so each call draws a new one.
    base::fill_random_or_exit(out.nonce);
    auto sealed = common::aes256gcm_seal(cipher.key(), out.nonce, plaintext);
    if (!sealed) return base::Err(StoreError::encryption(std::string(common::kCipherFailureText)));
    out.ciphertext = std::move(*sealed);
    return out;
}

base::Result<base::SecretBytes, StoreError> aead_decrypt(const KeyCipher& cipher, base::ByteView ciphertext,
                                                         base::ByteView nonce) {
    auto plain = common::aes256gcm_open(cipher.key(), nonce, ciphertext);
    if (!plain) return base::Err(StoreError::decryption(std::string(common::kCipherFailureText)));
    return std::move(*plain);
}

}  // namespace drelm::db
