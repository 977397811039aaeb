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

namespace drelm::core::algo {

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
// "ML-DSA-44", "ECDSA-P256", ...: the name shown to people.
std::string_view display_name(AlgorithmId id);

// Families.
bool is_ml_dsa(AlgorithmId id);      // MlDsa44/65/87
bool is_slh_dsa(AlgorithmId id);     // SlhDsaSha2_*
bool is_composite(AlgorithmId id);   // ML-DSA + ECDSA pairs
bool is_ecdsa(AlgorithmId id);       // EcdsaP256/384/521
bool is_rsa(AlgorithmId id);         // PKCS#1 v1.5 and PSS
bool is_rsa_pss(AlgorithmId id);
// True for the algorithms the FIPS 140-3 policy lets the system generate.
bool is_fips_approved(AlgorithmId id);

// The dotted object identifier of the signature algorithm ("1.2.840.10045.4.3.2", ...).
std::string_view signature_oid(AlgorithmId id);

// DER AlgorithmIdentifier of signatures in certificates and requests: parameters absent,
// except RSASSA-PSS which carries `rsa_pss_params`.
base::Bytes signature_algorithm_identifier(AlgorithmId id);
// DER AlgorithmIdentifier of signatures in CRLs: as above, but PKCS#1 v1.5 carries an explicit
// NULL parameter.
base::Bytes crl_signature_algorithm_identifier(AlgorithmId id);

// DER RSASSA-PSS-params: SHA-256, MGF1 with SHA-256, salt length 32 (trailer field default).
base::Bytes rsa_pss_params();

// The dotted object identifier a SubjectPublicKeyInfo of this algorithm carries
// (rsaEncryption, id-ecPublicKey, id-Ed25519, or the ML-DSA / SLH-DSA / composite identifier).
std::string_view public_key_oid(AlgorithmId id);

// The algorithm whose signature identifier is `dotted_oid`. ECDSA identifiers resolve by hash
// (ecdsa-with-SHA256 -> EcdsaP256 ...) and RSA PKCS#1 v1.5 to Rsa2048 (the size is the key's);
// RSASSA-PSS resolves to Rsa3072Pss. Callers that know the key refine with the key.
std::optional<AlgorithmId> algorithm_from_signature_oid(std::string_view dotted_oid);

}  // namespace drelm::core::algo
