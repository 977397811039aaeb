/*
 * Builds one OpenSSL context with both providers in a static initializer, so the outcome of the
 * first call, a null included, is what every later call returns.
 */
#include "acme/setup/pkcs12_library.hpp"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace drelm::acme::setup {

OSSL_LIB_CTX* pkcs12_library_context() {
    static OSSL_LIB_CTX* const context = []() -> OSSL_LIB_CTX* {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made == nullptr) return nullptr;
        if (OSSL_PROVIDER_load(made, "default") == nullptr || OSSL_PROVIDER_load(made, "legacy") == nullptr) {
            OSSL_LIB_CTX_free(made);
            return nullptr;
        }
        return made;
    }();
    return context;
}

}  // namespace drelm::acme::setup
