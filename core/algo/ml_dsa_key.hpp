#pragma once
// An ML-DSA private key with its public key: the ML-DSA key pairs and the first half of the
// composites hold one.

#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/core_error.hpp"

namespace drelm::core::algo {

namespace mldsa {
struct ExpandedMatrix;
}

class MlDsaKey {
public:
    // A key from a fresh 32-byte seed.
    static base::Result<MlDsaKey, CoreError> generate(AlgorithmId ml_dsa);
    // From the 32-byte seed, or from the expanded secret key (whose public key is recomputed,
    // which also checks the key is well formed).
    static base::Result<MlDsaKey, CoreError> load(AlgorithmId ml_dsa, base::ByteView seed_or_key);

    AlgorithmId algorithm() const { return algorithm_; }
    // Deterministic signature with an empty context.
    base::Result<base::Bytes, CoreError> sign(base::ByteView message) const;
    // The seed when the key was made from one, else the expanded secret key.
    base::SecretBytes private_bytes() const { return seed_.empty() ? secret_.clone() : seed_.clone(); }
    const base::Bytes& public_key() const { return public_; }

private:
    MlDsaKey(AlgorithmId algorithm, base::SecretBytes seed, base::SecretBytes secret, base::Bytes public_key);

    AlgorithmId algorithm_;
    base::SecretBytes seed_;  // empty when loaded from an expanded key
    base::SecretBytes secret_;
    base::Bytes public_;
    // The key's matrix A-hat, expanded once when the key is made and shared by its copies, so
    // signing does not expand it for every signature.
    std::shared_ptr<const mldsa::ExpandedMatrix> matrix_;
};

}  // namespace drelm::core::algo
