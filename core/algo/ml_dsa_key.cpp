#include "core/algo/ml_dsa_key.hpp"

#include <string>

#include "base/random.hpp"
#include "core/algo/pq_params.hpp"

namespace drelm::core::algo {

MlDsaKey::MlDsaKey(AlgorithmId algorithm, base::SecretBytes seed, base::SecretBytes secret, base::Bytes public_key)
    : algorithm_(algorithm),
      seed_(std::move(seed)),
      secret_(std::move(secret)),
      public_(std::move(public_key)),
      matrix_(mldsa::expand_matrix(ml_dsa_set(algorithm), public_)) {}

base::Result<MlDsaKey, CoreError> MlDsaKey::generate(AlgorithmId ml_dsa) {
    auto seed = base::random_secret(mldsa::kSeedSize);
    if (!seed) return base::Err(CoreError::key_generation(seed.error().to_string()));
    return load(ml_dsa, seed->view());
}

base::Result<MlDsaKey, CoreError> MlDsaKey::load(AlgorithmId ml_dsa, base::ByteView seed_or_key) {
    const auto set = ml_dsa_set(ml_dsa);
    base::Bytes public_key;
    if (seed_or_key.size() == mldsa::kSeedSize) {
        base::SecretBytes secret;
        if (!mldsa::key_gen(set, seed_or_key, public_key, secret))
            return base::Err(CoreError::key_generation("ML-DSA key generation failed"));
        return MlDsaKey(ml_dsa, base::SecretBytes(seed_or_key), std::move(secret), std::move(public_key));
    }
    if (seed_or_key.size() == mldsa::secret_key_size(set)) {
        if (!mldsa::public_key_from_secret_key(set, seed_or_key, public_key))
            return base::Err(CoreError::invalid_key("malformed " + std::string(display_name(ml_dsa)) + " private key"));
        return MlDsaKey(ml_dsa, {}, base::SecretBytes(seed_or_key), std::move(public_key));
    }
    return base::Err(CoreError::decoding("Invalid " + std::string(display_name(ml_dsa)) + " private key length: " +
                                         std::to_string(seed_or_key.size()) + " (expected " +
                                         std::to_string(mldsa::kSeedSize) + " or " +
                                         std::to_string(mldsa::secret_key_size(set)) + ")"));
}

base::Result<base::Bytes, CoreError> MlDsaKey::sign(base::ByteView message) const {
    base::Bytes signature = mldsa::sign(ml_dsa_set(algorithm_), secret_.view(), matrix_.get(), message);
    if (signature.empty()) return base::Err(CoreError::signing("ML-DSA signing failed"));
    return signature;
}

}  // namespace drelm::core::algo
