#pragma once
// One owned key pair of any of the 19 signature algorithms. Key pairs are made only by
// `generate`, `from_der` and `from_pem`; the private key stays inside and is wiped with it.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/core_error.hpp"

namespace drelm::core::algo {

// Process-wide switch of the FIPS 140-3 policy: false at start, so `KeyPair::generate` makes
// only ECDSA P-256/P-384/P-521 and RSA 3072/4096 keys. Only the setup wizard sets it, for its
// own run, when the operator turns FIPS mode off.
extern std::atomic<bool> ALLOW_NON_FIPS_ALGORITHMS;

class KeyPair {
public:
    virtual ~KeyPair() = default;

    virtual AlgorithmId algorithm() const = 0;

    // Signs the message. ECDSA signatures are DER Ecdsa-Sig-Value, Ed25519 64 bytes, RSA the
    // PKCS#1 v1.5 or PSS block, ML-DSA deterministic with an empty context, and a composite a
    // DER SEQUENCE of two BIT STRINGs (ML-DSA signature first, ECDSA second, both over the
    // same message).
    virtual base::Result<base::Bytes, CoreError> sign(base::ByteView message) const = 0;
    // True when `signature` is a valid signature of `message` under this key's public half.
    virtual base::Result<bool, CoreError> verify(base::ByteView message,
                                                 base::ByteView signature) const = 0;

    // PKCS#8 for RSA, ECDSA and Ed25519; the 32-byte seed (or the expanded key when no seed is
    // held) for ML-DSA; the raw key for SLH-DSA; for a composite a 4-byte big-endian length of
    // the ML-DSA part, the ML-DSA part, then the ECDSA PKCS#8.
    virtual base::Result<base::SecretBytes, CoreError> private_key_der() const = 0;
    virtual base::Result<base::SecretString, CoreError> private_key_pem() const = 0;
    // SubjectPublicKeyInfo for RSA, ECDSA, Ed25519 and the composites; the raw public key for
    // ML-DSA and SLH-DSA.
    virtual base::Result<base::Bytes, CoreError> public_key_der() const = 0;
    virtual base::Result<std::string, CoreError> public_key_pem() const = 0;
    // DER AlgorithmIdentifier of this key's signatures, in the certificate form.
    virtual base::Bytes signature_algorithm_identifier() const = 0;
    // The same identifier, under the name certificate code uses for it.
    base::Bytes signature_algorithm() const { return signature_algorithm_identifier(); }

    // A new key pair. Applies the FIPS policy first (`ALLOW_NON_FIPS_ALGORITHMS`).
    static base::Result<std::unique_ptr<KeyPair>, CoreError> generate(AlgorithmId algorithm);
    // Loads private key bytes in the form `private_key_der` gives them.
    static base::Result<std::unique_ptr<KeyPair>, CoreError> from_der(AlgorithmId algorithm,
                                                                      base::ByteView der);
    // Loads a private key in the PEM form `private_key_pem` gives (encrypted keys are refused).
    static base::Result<std::unique_ptr<KeyPair>, CoreError> from_pem(AlgorithmId algorithm,
                                                                      std::string_view pem);

protected:
    KeyPair() = default;
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;
};

}  // namespace drelm::core::algo
