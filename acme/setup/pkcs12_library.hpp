#pragma once
// The OpenSSL library context that reads and writes PKCS#12 files: the default provider and the
// legacy one (40-bit RC2 and the other ciphers of older files), loaded once into a context of
// its own, so nothing else in the process starts finding legacy algorithms by default.

#include <openssl/types.h>

namespace drelm::acme::setup {

// The context, made on first use; null when either provider cannot be loaded.
OSSL_LIB_CTX* pkcs12_library_context();

}  // namespace drelm::acme::setup
