// ML-DSA and SLH-DSA key pairs: raw private keys (the ML-DSA seed, the SLH-DSA secret key) and
// raw public keys, wrapped in a SubjectPublicKeyInfo only for PEM.

#include <string>
#include <utility>

#include "core/algo/key_pair_families.hpp"
#include "core/algo/key_pem.hpp"
#include "core/algo/ml_dsa_key.hpp"
#include "core/algo/pq_params.hpp"
#include "core/algo/spki.hpp"
#include "core/algo/verify.hpp"

namespace drelm::core::algo::detail {

namespace {

// What the two families share: the raw public key and its use.
class RawKeyPair : public KeyPair {
public:
    // Goes through the same verify_signature as verification with a bare public key, so a key pair
    // accepts exactly what its exported raw key would.
    base::Result<bool, CoreError> verify(base::ByteView message, base::ByteView signature) const override {
        return verify_signature(algorithm(), raw_public_key(), message, signature);
    }
    // Despite the name, these are the raw key bytes without a SubjectPublicKeyInfo; only the PEM
    // form adds that wrapper.
    base::Result<base::Bytes, CoreError> public_key_der() const override {
        const base::Bytes& key = raw_public_key();
        return base::Bytes(key.begin(), key.end());
    }
    base::Result<std::string, CoreError> public_key_pem() const override {
        // The detail qualifier is needed because an unqualified name would find this member
        // function first.
        return detail::public_key_pem(write_spki(public_key_oid(algorithm()), raw_public_key()));
    }
    base::Bytes signature_algorithm_identifier() const override {
        return algo::signature_algorithm_identifier(algorithm());
    }

protected:
    // The one hook the shared methods need. It returns a reference, so the derived class must keep
    // the bytes as long as the object lives.
    virtual const base::Bytes& raw_public_key() const = 0;
};

// Holds no state besides the MlDsaKey, which supplies the algorithm, both key forms and the
// signing.
class MlDsaKeyPair final : public RawKeyPair {
public:
    explicit MlDsaKeyPair(MlDsaKey key) : key_(std::move(key)) {}

    AlgorithmId algorithm() const override { return key_.algorithm(); }
    base::Result<base::Bytes, CoreError> sign(base::ByteView message) const override { return key_.sign(message); }
    // Returns the raw private bytes, not a DER structure; the PEM form encodes the same bytes
    // under its label.
    base::Result<base::SecretBytes, CoreError> private_key_der() const override { return key_.private_bytes(); }
    base::Result<base::SecretString, CoreError> private_key_pem() const override {
        return encode_private_key_pem(kMlDsaLabel, key_.private_bytes());
    }

private:
    const base::Bytes& raw_public_key() const override { return key_.public_key(); }
    MlDsaKey key_;
};

// Keeps the algorithm next to the raw keys, because the parameter set is looked up from it at each
// signature. The constructor checks nothing: the two factories below must pass keys that match
// each other and the algorithm.
class SlhDsaKeyPair final : public RawKeyPair {
public:
    SlhDsaKeyPair(AlgorithmId algorithm, base::SecretBytes secret, base::Bytes public_key)
        : algorithm_(algorithm), secret_(std::move(secret)), public_(std::move(public_key)) {}

    AlgorithmId algorithm() const override { return algorithm_; }
    base::Result<base::Bytes, CoreError> sign(base::ByteView message) const override {
        base::Bytes signature = slhdsa::sign(slh_dsa_set(algorithm_), secret_.view(), message);
        // slhdsa::sign reports failure as an empty result, which has to become an error here so
        // that no caller takes it for a signature.
        if (signature.empty()) return base::Err(CoreError::signing("SLH-DSA signing failed"));
        return signature;
    }
    // Hands out a clone, so the key pair keeps its own secret and can go on signing.
    base::Result<base::SecretBytes, CoreError> private_key_der() const override { return secret_.clone(); }
    base::Result<base::SecretString, CoreError> private_key_pem() const override {
        return encode_private_key_pem(kSlhDsaLabel, secret_);
    }

private:
    const base::Bytes& raw_public_key() const override { return public_; }
    AlgorithmId algorithm_;
    base::SecretBytes secret_;  // SK.seed || SK.prf || PK.seed || PK.root
    base::Bytes public_;        // PK.seed || PK.root
};

}  // namespace

// DRELM_TRY returns the error to the caller at once, so a key pair is built only from a key that
// was generated successfully.
KeyPairResult generate_ml_dsa(AlgorithmId algorithm) {
    auto key = DRELM_TRY(MlDsaKey::generate(algorithm));
    return std::unique_ptr<KeyPair>(std::make_unique<MlDsaKeyPair>(std::move(key)));
}

// Length and content checks are left to MlDsaKey::load, whose error is passed on unchanged.
KeyPairResult load_ml_dsa(AlgorithmId algorithm, base::ByteView seed_or_key) {
    auto key = DRELM_TRY(MlDsaKey::load(algorithm, seed_or_key));
    return std::unique_ptr<KeyPair>(std::make_unique<MlDsaKeyPair>(std::move(key)));
}

// slh_dsa_set maps any identifier it does not list to Sha2_256s, so callers must pass only SLH-DSA
// algorithms.
KeyPairResult generate_slh_dsa(AlgorithmId algorithm) {
    base::Bytes public_key;
    base::SecretBytes secret;
    if (!slhdsa::key_gen(slh_dsa_set(algorithm), public_key, secret))
        return base::Err(CoreError::key_generation("SLH-DSA key generation failed"));
    return std::unique_ptr<KeyPair>(std::make_unique<SlhDsaKeyPair>(algorithm, std::move(secret), std::move(public_key)));
}

// The length is checked before anything reads the key, since the next step takes its parts at
// fixed offsets for the set. The secret is copied into the key pair, so the caller's view need not
// outlive this call.
KeyPairResult load_slh_dsa(AlgorithmId algorithm, base::ByteView secret_key) {
    const auto set = slh_dsa_set(algorithm);
    if (secret_key.size() != slhdsa::secret_key_size(set))
        return base::Err(CoreError::decoding("Invalid " + std::string(display_name(algorithm)) +
                                             " private key length: " + std::to_string(secret_key.size()) +
                                             " (expected " + std::to_string(slhdsa::secret_key_size(set)) + ")"));
    // The public key is the second half of the secret key, and its root must be the one the
    // seeds give: a key altered in storage would otherwise make signatures that never verify.
    base::Bytes public_key;
    // Also fills public_key, so the stored public half is the one that passed the root check.
    if (!slhdsa::public_key_from_secret_key(set, secret_key, public_key))
        return base::Err(CoreError::invalid_key("malformed " + std::string(display_name(algorithm)) +
                                                " private key: PK.root is not the root of its seeds"));
    return std::unique_ptr<KeyPair>(
        std::make_unique<SlhDsaKeyPair>(algorithm, base::SecretBytes(secret_key), std::move(public_key)));
}

}  // namespace drelm::core::algo::detail
