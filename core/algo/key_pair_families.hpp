#pragma once
// The key-pair families behind KeyPair's factories, and the PEM framing they share.

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/algo/key_pair.hpp"

namespace drelm::core::algo::detail {

using KeyPairResult = base::Result<std::unique_ptr<KeyPair>, CoreError>;

// ECDSA, Ed25519 and RSA; private keys in PKCS#8.
KeyPairResult generate_classical(AlgorithmId algorithm);
KeyPairResult load_classical(AlgorithmId algorithm, base::ByteView pkcs8);
// The same key type read from a PKCS#1 RSAPrivateKey or a SEC 1 ECPrivateKey.
KeyPairResult load_classical_traditional(AlgorithmId algorithm, base::ByteView der);

KeyPairResult generate_ml_dsa(AlgorithmId algorithm);
KeyPairResult load_ml_dsa(AlgorithmId algorithm, base::ByteView seed_or_key);

KeyPairResult generate_slh_dsa(AlgorithmId algorithm);
KeyPairResult load_slh_dsa(AlgorithmId algorithm, base::ByteView secret_key);

KeyPairResult generate_composite(AlgorithmId algorithm);
KeyPairResult load_composite(AlgorithmId algorithm, base::ByteView der);

// PEM labels of the private-key forms that are not PKCS#8.
inline constexpr std::string_view kPkcs8Label = "PRIVATE KEY";
inline constexpr std::string_view kMlDsaLabel = "ML-DSA PRIVATE KEY";
inline constexpr std::string_view kSlhDsaLabel = "SLH-DSA PRIVATE KEY";
inline constexpr std::string_view kCompositeLabel = "COMPOSITE PRIVATE KEY";

// PEM "PUBLIC KEY" of a SubjectPublicKeyInfo.
std::string public_key_pem(base::ByteView spki);

}  // namespace drelm::core::algo::detail
