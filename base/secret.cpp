#include "base/secret.hpp"

#include <openssl/crypto.h>

namespace drelm::base {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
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
