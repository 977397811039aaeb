// ECDSA, Ed25519 and RSA key pairs, held as OpenSSL keys.

#include <openssl/x509.h>

#include "core/algo/key_pair_families.hpp"
#include "core/algo/key_pem.hpp"
#include "core/algo/openssl_key.hpp"

namespace drelm::core::algo::detail {

namespace {

// Adapts one OpenSSL key to the KeyPair interface: the key operations pass the raw pointer to an
// openssl:: helper, and algorithm_ picks whatever the key alone does not settle, such as digest
// and padding. The constructor does not compare the two, so the key must already match the
// algorithm when it arrives.
class ClassicalKeyPair final : public KeyPair {
public:
    ClassicalKeyPair(AlgorithmId algorithm, openssl::PkeyPtr key) : algorithm_(algorithm), key_(std::move(key)) {}

    AlgorithmId algorithm() const override { return algorithm_; }

    base::Result<base::Bytes, CoreError> sign(base::ByteView message) const override {
        return openssl::sign(algorithm_, key_.get(), message);
    }

    base::Result<bool, CoreError> verify(base::ByteView message, base::ByteView signature) const override {
        // The PSS test comes first, so an algorithm for which both predicates hold gets PSS.
        // PKCS#1 padding is left for the other RSA algorithms, and non-RSA keys take the key's
        // default.
        const openssl::Padding padding = is_rsa_pss(algorithm_) ? openssl::Padding::Pss
                                         : is_rsa(algorithm_)   ? openssl::Padding::Pkcs1
                                                                : openssl::Padding::KeyDefault;
        return openssl::verify(key_.get(), openssl::digest_of(algorithm_), padding, message, signature);
    }

    base::Result<base::SecretBytes, CoreError> private_key_der() const override {
        return openssl::private_key_der(key_.get());
    }

    base::Result<base::SecretString, CoreError> private_key_pem() const override {
        auto der = DRELM_TRY(openssl::private_key_der(key_.get()));
        return encode_private_key_pem(kPkcs8Label, der);
    }

    base::Result<base::Bytes, CoreError> public_key_der() const override { return openssl::public_key_der(key_.get()); }

    base::Result<std::string, CoreError> public_key_pem() const override {
        auto der = DRELM_TRY(openssl::public_key_der(key_.get()));
        // The qualifier is needed: inside the class the plain name finds this member, which takes
        // no argument.
        return detail::public_key_pem(der);
    }

    base::Bytes signature_algorithm_identifier() const override {
        return algo::signature_algorithm_identifier(algorithm_);
    }

private:
    AlgorithmId algorithm_;
    openssl::PkeyPtr key_;  // EVP_PKEY_free wipes the private key
};

}  // namespace

KeyPairResult generate_classical(AlgorithmId algorithm) {
    auto key = DRELM_TRY(openssl::generate(algorithm));
    return std::unique_ptr<KeyPair>(std::make_unique<ClassicalKeyPair>(algorithm, std::move(key)));
}

KeyPairResult load_classical(AlgorithmId algorithm, base::ByteView pkcs8) {
    auto key = DRELM_TRY(openssl::load_private_key(algorithm, pkcs8));
    return std::unique_ptr<KeyPair>(std::make_unique<ClassicalKeyPair>(algorithm, std::move(key)));
}

KeyPairResult load_classical_traditional(AlgorithmId algorithm, base::ByteView der) {
    // This encoding is read by key type, so the algorithm has to choose the decoder; whatever is
    // not RSA is read as EC.
    const int type = is_rsa(algorithm) ? EVP_PKEY_RSA : EVP_PKEY_EC;
    const unsigned char* p = der.data();
    openssl::PkeyPtr key(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
    if (!key) return base::Err(CoreError::decoding("private key: " + openssl::last_error("unreadable key")));
    // On success d2i_PrivateKey has moved p just past the key. A 118-byte key in a 120-byte input
    // leaves p two bytes short of the end and is refused.
    if (p != der.data() + der.size()) return base::Err(CoreError::decoding("private key: bytes after the key"));
    // The decoder's type only tells RSA from EC, so the key is still checked against the algorithm
    // before a pair is built.
    DRELM_TRY_VOID(openssl::check_key_type(algorithm, key.get()));
    return std::unique_ptr<KeyPair>(std::make_unique<ClassicalKeyPair>(algorithm, std::move(key)));
}

}  // namespace drelm::core::algo::detail
