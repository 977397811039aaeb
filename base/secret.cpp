#include "base/secret.hpp"

#include <string.h>

#include <openssl/crypto.h>

namespace drelm::base {

// explicit_bzero is the C library's memset (wide stores) behind a barrier the optimiser keeps;
// OPENSSL_cleanse stores one word at a time, several times slower on the large buffers of the
// post-quantum schemes.
void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

SecretBytes SecretBytes::take(Bytes& plain) {
    SecretBytes out{ByteView(plain)};
    secure_wipe(plain.data(), plain.size());
    plain.clear();
    return out;
}

SecretString SecretString::take(std::string& plain) {
    SecretString out{plain};
    secure_wipe(plain.data(), plain.size());
    plain.clear();
    return out;
}

}  // namespace drelm::base
