#pragma once
// The classical algorithms (ECDSA, Ed25519, RSA PKCS#1 v1.5 and PSS) over OpenSSL's EVP
// interface: generation, PKCS#8 and SubjectPublicKeyInfo forms, signing and verification. The
// classical key pairs, the ECDSA half of the composites and public-key verification share it.

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/core_error.hpp"

namespace drelm::core::algo::openssl {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The digests a classical signature can be computed over.
enum class Digest { None, Sha256, Sha384, Sha512 };

// The text of the most recent OpenSSL error (the queue is emptied), or `fallback` when the
// queue is empty.
std::string last_error(std::string_view fallback);

// A fresh key of a classical algorithm.
base::Result<PkeyPtr, CoreError> generate(AlgorithmId algorithm);

// Reads an unencrypted PKCS#8 PrivateKeyInfo and checks it holds a key of `algorithm`
// (the curve, the key type, and for RSA the modulus size; `Rsa2048` takes any RSA key).
base::Result<PkeyPtr, CoreError> load_private_key(AlgorithmId algorithm, base::ByteView pkcs8);

// Checks that `key` may be used for `algorithm`, as load_private_key does.
base::Result<void, CoreError> check_key_type(AlgorithmId algorithm, const EVP_PKEY* key);

// Reads a DER SubjectPublicKeyInfo, without checking what kind of key it holds.
base::Result<PkeyPtr, CoreError> load_public_key(base::ByteView spki);

base::Result<base::SecretBytes, CoreError> private_key_der(const EVP_PKEY* key);
base::Result<base::Bytes, CoreError> public_key_der(const EVP_PKEY* key);

// The digest a classical algorithm signs with.
Digest digest_of(AlgorithmId algorithm);

// Signs `message` with `key` in the scheme of `algorithm`.
base::Result<base::Bytes, CoreError> sign(AlgorithmId algorithm, EVP_PKEY* key,
                                          base::ByteView message);

// How a signature is checked: PKCS#1 v1.5, PSS (MGF1 with the same digest, salt as long as
// the digest), or the key's own scheme (ECDSA, Ed25519).
enum class Padding { KeyDefault, Pkcs1, Pss };

// True when `signature` verifies; false for a signature that does not verify or is malformed.
bool verify(EVP_PKEY* key, Digest digest, Padding padding, base::ByteView message,
            base::ByteView signature);

}  // namespace drelm::core::algo::openssl
