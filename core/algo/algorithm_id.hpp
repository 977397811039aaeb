#pragma once
// The 19 signature algorithms, their names, object identifiers and AlgorithmIdentifier
// encodings.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/core_error.hpp"
#include "core/der/oid.hpp"

namespace drelm::core::algo {

struct SpkiParts;

// One byte; the values are stable (they are stored).
enum class AlgorithmId : std::uint8_t {
    MlDsa44 = 0,
    MlDsa65 = 1,
    MlDsa87 = 2,
    SlhDsaSha2_128s = 3,
    SlhDsaSha2_192s = 4,
    SlhDsaSha2_256s = 5,
    MlDsa44EcdsaP256 = 6,
    MlDsa65EcdsaP256 = 7,
    MlDsa65EcdsaP384 = 8,
    MlDsa87EcdsaP384 = 9,
    Ed25519 = 10,
    EcdsaP256 = 11,
    EcdsaP384 = 12,
    EcdsaP521 = 13,
    Rsa2048 = 14,
    Rsa3072 = 15,
    Rsa4096 = 16,
    Rsa3072Pss = 17,
    Rsa4096Pss = 18,
};

inline constexpr std::size_t kAlgorithmCount = 19;

// Every algorithm in enumeration order.
inline constexpr std::array<AlgorithmId, kAlgorithmCount> kAllAlgorithms = {
    AlgorithmId::MlDsa44,          AlgorithmId::MlDsa65,          AlgorithmId::MlDsa87,
    AlgorithmId::SlhDsaSha2_128s,  AlgorithmId::SlhDsaSha2_192s,  AlgorithmId::SlhDsaSha2_256s,
    AlgorithmId::MlDsa44EcdsaP256, AlgorithmId::MlDsa65EcdsaP256, AlgorithmId::MlDsa65EcdsaP384,
    AlgorithmId::MlDsa87EcdsaP384, AlgorithmId::Ed25519,          AlgorithmId::EcdsaP256,
    AlgorithmId::EcdsaP384,        AlgorithmId::EcdsaP521,        AlgorithmId::Rsa2048,
    AlgorithmId::Rsa3072,          AlgorithmId::Rsa4096,          AlgorithmId::Rsa3072Pss,
    AlgorithmId::Rsa4096Pss,
};

// The value for a stored byte, if it names an algorithm.
std::optional<AlgorithmId> algorithm_from_byte(std::uint8_t value);

// "MlDsa44", "EcdsaP256", ...: the name in code, used in logs and diagnostics.
std::string_view variant_name(AlgorithmId id);
// "ML-DSA-44", "ECDSA P-256", "ML-DSA-65 + ECDSA P-256", "RSA-3072-PSS", ...: the name shown
// to people and stored in certificate records.
std::string_view display_name(AlgorithmId id);
// The algorithm of an exact variant name or display name, as configuration files and key-store
// rows hold them.
std::optional<AlgorithmId> algorithm_from_variant_name(std::string_view name);
std::optional<AlgorithmId> algorithm_from_display_name(std::string_view name);

// Families.
bool is_ml_dsa(AlgorithmId id);      // MlDsa44/65/87
bool is_slh_dsa(AlgorithmId id);     // SlhDsaSha2_*
bool is_composite(AlgorithmId id);   // ML-DSA + ECDSA pairs
bool is_ecdsa(AlgorithmId id);       // EcdsaP256/384/521
bool is_rsa(AlgorithmId id);         // PKCS#1 v1.5 and PSS
bool is_rsa_pss(AlgorithmId id);
// True for the algorithms the FIPS 140-3 policy lets the system generate.
bool is_fips_approved(AlgorithmId id);

// The signature algorithm's object identifier (ecdsa-with-SHA256, sha384WithRSAEncryption ...).
der::Oid signature_oid(AlgorithmId id);

// DER AlgorithmIdentifier of signatures in certificates and requests: parameters absent,
// except RSASSA-PSS which carries `rsa_pss_params`.
base::Bytes signature_algorithm_identifier(AlgorithmId id);
// DER AlgorithmIdentifier of signatures in CRLs: as above, but PKCS#1 v1.5 carries an explicit
// NULL parameter.
base::Bytes crl_signature_algorithm_identifier(AlgorithmId id);

// DER RSASSA-PSS-params: SHA-256, MGF1 with SHA-256, salt length 32 (trailer field default).
base::Bytes rsa_pss_params();

// The object identifier of this algorithm's SubjectPublicKeyInfo: rsaEncryption, id-RSASSA-PSS,
// id-ecPublicKey or id-Ed25519 for the classical ones; for ML-DSA, SLH-DSA and the composites
// the same identifier as their signatures.
der::Oid public_key_oid(AlgorithmId id);
// The named curve of an ECDSA algorithm or of a composite's ECDSA half (prime256v1, secp384r1,
// secp521r1); nothing for the others.
std::optional<der::Oid> ec_curve_oid(AlgorithmId id);

// A named elliptic curve: its identifier, the name people read ("P-256", "secp256k1",
// "brainpoolP256r1"), its size in bits, and the ECDSA algorithm on it for the three curves the
// system signs on.
struct NamedCurve {
    der::Oid oid;
    std::string_view name;
    std::uint32_t bits;
    std::optional<AlgorithmId> ecdsa;
};
// The curve of an identifier: P-256, P-384, P-521, secp256k1 and brainpoolP256r1/384r1/512r1;
// null for any other.
const NamedCurve* named_curve(const der::Oid& oid);

// The algorithm whose signature identifier is `oid`, by the identifier alone: the ECDSA
// identifiers give the curve that goes with their hash (ecdsa-with-SHA256 -> EcdsaP256),
// sha256WithRSAEncryption gives Rsa2048 (the modulus is the key's business), sha384WithRSA
// Rsa3072 and RSASSA-PSS Rsa3072Pss. Nothing for an identifier outside the 19.
std::optional<AlgorithmId> algorithm_from_signature_oid(const der::Oid& oid);

// The algorithm of a public key, given as a DER SubjectPublicKeyInfo or its parts:
// - ML-DSA, SLH-DSA, the composites and Ed25519 by their identifier alone;
// - id-ecPublicKey by the named curve of its parameters: P-256, P-384 or P-521;
// - rsaEncryption and id-RSASSA-PSS by the modulus, counted in whole bytes as the key layer
//   loads keys: from 4096 bits Rsa4096 / Rsa4096Pss, from 3072 bits Rsa3072 / Rsa3072Pss, and
//   below that the family's smallest, Rsa2048 / Rsa3072Pss (the key layer then decides whether
//   such a key can be used).
// Errors: the SubjectPublicKeyInfo's Decoding error; UnsupportedAlgorithm "Unknown public key
// algorithm OID: {dotted}" and "Unknown EC curve OID: {dotted}" (every curve without an ECDSA
// algorithm here, secp256k1 and brainpool included: never taken for P-256 or P-384); InvalidKey
// "EC key without curve parameters" (absent, or not one OBJECT IDENTIFIER) and "RSA public key
// does not decode".
base::Result<AlgorithmId, CoreError> algorithm_from_public_key(base::ByteView spki_der);
base::Result<AlgorithmId, CoreError> algorithm_from_public_key(const SpkiParts& spki);

}  // namespace drelm::core::algo
