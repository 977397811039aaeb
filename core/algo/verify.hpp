#pragma once
// Verification under a public key alone: requests and peers carry no private key.

#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/core_error.hpp"

namespace drelm::core::algo {

// Verifies `signature` over `message` under `public_key`, in the scheme of `algorithm`:
// - ML-DSA, SLH-DSA: the raw public key, or a SubjectPublicKeyInfo under the algorithm's
//   identifier. A key or signature of the wrong size, and an ML-DSA signature that does not
//   decode, are errors (InvalidKey, InvalidSignature).
// - composites: the composite SubjectPublicKeyInfo, or its subjectPublicKey bits alone (one DER
//   element holding the raw ML-DSA key and the ECDSA SubjectPublicKeyInfo); see
//   verify_composite_signature.
// - Ed25519: the SubjectPublicKeyInfo or the raw 32-byte key.
// - ECDSA: the SubjectPublicKeyInfo (any named curve; the algorithm chooses the hash) or the
//   raw SEC 1 point on the algorithm's curve.
// - RSA: the SubjectPublicKeyInfo; a modulus outside 2048 to 8192 bits does not verify.
// True for a valid signature, false for one that does not verify (a malformed classical
// signature included); an error when the key cannot be read as a key of that kind.
base::Result<bool, CoreError> verify_signature(AlgorithmId algorithm, base::ByteView public_key,
                                               base::ByteView message, base::ByteView signature);

// Verifies a composite signature (a SEQUENCE of two BIT STRINGs, ML-DSA first) under a
// composite public key given as the subjectPublicKey bits: one DER element (its tag not
// examined) whose contents are the raw ML-DSA key followed by the ECDSA SubjectPublicKeyInfo,
// anything after that ignored. Both halves are always checked and both must verify; they sign
// the same message, with no prefix or combined digest. Errors: those of parse_der_sequence and
// read_der_element; InvalidCertificate "Composite public key too short: {} < {}" and
// "Invalid P-256 public key: signature error" (P-384 likewise); InvalidSignature
// "Invalid ML-DSA signature length: {}", "Invalid ML-DSA signature encoding" and
// "Invalid P-256 signature: signature error" (P-384 likewise).
base::Result<bool, CoreError> verify_composite_signature(AlgorithmId algorithm, base::ByteView public_key,
                                                         base::ByteView message, base::ByteView signature);

// Single schemes, for verifiers that pick the hash from a signature identifier themselves.
enum class HashAlgorithm { Sha256, Sha384, Sha512 };
enum class EcCurve { P256, P384, P521 };

// RSASSA-PSS parameters (RFC 4055): the message hash, the hash of MGF1 and the salt length in
// bytes; the trailer field is always 1 (0xBC).
struct PssParameters {
    HashAlgorithm hash = HashAlgorithm::Sha256;
    HashAlgorithm mgf1_hash = HashAlgorithm::Sha256;
    std::uint64_t salt_length = 32;
    bool operator==(const PssParameters&) const = default;
};

// Reads RSASSA-PSS-params, the parameters element of an id-RSASSA-PSS signature identifier
// (its whole encoding), strictly:
//   SEQUENCE { hashAlgorithm [0] DEFAULT sha1, maskGenAlgorithm [1] DEFAULT mgf1SHA1,
//              saltLength [2] INTEGER DEFAULT 20, trailerField [3] INTEGER DEFAULT 1 }
// Fields left out take those defaults. Errors: InvalidSignature "Invalid RSASSA-PSS parameters:
// {what}" for parameters that do not decode, a trailer field other than 1 or hash parameters
// other than NULL; UnsupportedAlgorithm "RSASSA-PSS hash not supported: {dotted}" for a hash
// other than SHA-256, SHA-384 and SHA-512 (the SHA-1 default included), for the message or
// for MGF1, and "RSASSA-PSS mask generation function not supported: {dotted}" for any but MGF1.
base::Result<PssParameters, CoreError> decode_rsa_pss_params(base::ByteView parameters);

// RSASSA-PKCS1-v1_5 and RSASSA-PSS (MGF1 with the same hash, salt as long as the hash) under a
// DER SubjectPublicKeyInfo. False also for a key that is not RSA or whose modulus lies outside
// 2048 to 8192 bits.
bool verify_rsa_pkcs1_v15(base::ByteView spki, HashAlgorithm hash, base::ByteView message,
                          base::ByteView signature);
bool verify_rsa_pss(base::ByteView spki, HashAlgorithm hash, base::ByteView message,
                    base::ByteView signature);
// RSASSA-PSS with the given parameters; the salt must have exactly the given length.
bool verify_rsa_pss(base::ByteView spki, const PssParameters& parameters, base::ByteView message,
                    base::ByteView signature);

// ECDSA over a SEC 1 point (compressed or uncompressed) with a DER Ecdsa-Sig-Value. Errors:
// InvalidKey when the point is not on the curve, InvalidSignature when the signature is not a
// DER Ecdsa-Sig-Value; otherwise whether it verifies.
base::Result<bool, CoreError> verify_ecdsa(EcCurve curve, base::ByteView point, HashAlgorithm hash,
                                           base::ByteView message, base::ByteView signature);

// Ed25519 (RFC 8032) under the raw 32-byte key; false for a key of another length.
bool verify_ed25519(base::ByteView key, base::ByteView message, base::ByteView signature);

}  // namespace drelm::core::algo
