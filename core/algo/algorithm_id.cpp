/*
 * Translates between algorithm values, names, object identifiers and DER AlgorithmIdentifiers, and
 * works out which algorithm a public key belongs to. Two constant tables carry the facts: kInfo,
 * read by position through info(), and kCurves, searched by identifier or by ECDSA algorithm.
 * Look-ups from a name or identifier scan kAllAlgorithms in enumeration order, so the first match
 * wins where several algorithms share an identifier. A public key whose identifier is shared is
 * settled by its curve or its modulus size instead. There is no mutable state, so calls may come
 * in any order.
 */
#include "core/algo/algorithm_id.hpp"

#include "core/algo/spki.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::algo {

using namespace der::literals;

namespace {

// Object identifiers of the hash and mask functions inside RSASSA-PSS parameters.
constexpr der::Oid kSha256 = "2.16.840.1.101.3.4.2.1"_oid;
constexpr der::Oid kMgf1 = "1.2.840.113549.1.1.8"_oid;
constexpr der::Oid kRsaPss = "1.2.840.113549.1.1.10"_oid;

struct AlgorithmInfo {
    std::string_view variant;
    std::string_view display;
    der::Oid signature;
    der::Oid public_key;
};

// Shared by the three plain ECDSA rows, so a key carrying it is told apart only by its curve.
constexpr der::Oid kEcPublicKey = "1.2.840.10045.2.1"_oid;
constexpr der::Oid kRsaEncryption = "1.2.840.113549.1.1.1"_oid;

// Indexed by the enumeration value.
constexpr std::array<AlgorithmInfo, kAlgorithmCount> kInfo = {{
    {"MlDsa44", "ML-DSA-44", "2.16.840.1.101.3.4.3.17"_oid, "2.16.840.1.101.3.4.3.17"_oid},
    {"MlDsa65", "ML-DSA-65", "2.16.840.1.101.3.4.3.18"_oid, "2.16.840.1.101.3.4.3.18"_oid},
    {"MlDsa87", "ML-DSA-87", "2.16.840.1.101.3.4.3.19"_oid, "2.16.840.1.101.3.4.3.19"_oid},
    {"SlhDsaSha2_128s", "SLH-DSA-SHA2-128s", "2.16.840.1.101.3.4.3.20"_oid, "2.16.840.1.101.3.4.3.20"_oid},
    {"SlhDsaSha2_192s", "SLH-DSA-SHA2-192s", "2.16.840.1.101.3.4.3.22"_oid, "2.16.840.1.101.3.4.3.22"_oid},
    {"SlhDsaSha2_256s", "SLH-DSA-SHA2-256s", "2.16.840.1.101.3.4.3.24"_oid, "2.16.840.1.101.3.4.3.24"_oid},
    {"MlDsa44EcdsaP256", "ML-DSA-44 + ECDSA P-256", "2.16.840.1.114027.80.8.1.1"_oid, "2.16.840.1.114027.80.8.1.1"_oid},
    {"MlDsa65EcdsaP256", "ML-DSA-65 + ECDSA P-256", "2.16.840.1.114027.80.8.1.2"_oid, "2.16.840.1.114027.80.8.1.2"_oid},
    {"MlDsa65EcdsaP384", "ML-DSA-65 + ECDSA P-384", "2.16.840.1.114027.80.8.1.3"_oid, "2.16.840.1.114027.80.8.1.3"_oid},
    {"MlDsa87EcdsaP384", "ML-DSA-87 + ECDSA P-384", "2.16.840.1.114027.80.8.1.4"_oid, "2.16.840.1.114027.80.8.1.4"_oid},
    {"Ed25519", "Ed25519", "1.3.101.112"_oid, "1.3.101.112"_oid},
    {"EcdsaP256", "ECDSA P-256", "1.2.840.10045.4.3.2"_oid, kEcPublicKey},
    {"EcdsaP384", "ECDSA P-384", "1.2.840.10045.4.3.3"_oid, kEcPublicKey},
    {"EcdsaP521", "ECDSA P-521", "1.2.840.10045.4.3.4"_oid, kEcPublicKey},
    {"Rsa2048", "RSA-2048", "1.2.840.113549.1.1.11"_oid, kRsaEncryption},
    // RSA-3072 signs with SHA-384; RSA-2048 and RSA-4096 with SHA-256.
    {"Rsa3072", "RSA-3072", "1.2.840.113549.1.1.12"_oid, kRsaEncryption},
    {"Rsa4096", "RSA-4096", "1.2.840.113549.1.1.11"_oid, kRsaEncryption},
    {"Rsa3072Pss", "RSA-3072-PSS", kRsaPss, kRsaPss},
    {"Rsa4096Pss", "RSA-4096-PSS", kRsaPss, kRsaPss},
}};

// Does no range check: the value must be one of the enumerators, and a raw byte has to pass
// algorithm_from_byte first. A new enumerator needs its kInfo row at the same position, or every
// later algorithm reads its neighbour's data.
const AlgorithmInfo& info(AlgorithmId id) { return kInfo[static_cast<std::size_t>(id)]; }

// Rows without an ECDSA algorithm are still found by named_curve, which can give their name and
// size, but algorithm_from_public_key refuses them.
constexpr NamedCurve kCurves[] = {
    {"1.2.840.10045.3.1.7"_oid, "P-256", 256, AlgorithmId::EcdsaP256},
    {"1.3.132.0.34"_oid, "P-384", 384, AlgorithmId::EcdsaP384},
    {"1.3.132.0.35"_oid, "P-521", 521, AlgorithmId::EcdsaP521},
    {"1.3.132.0.10"_oid, "secp256k1", 256, std::nullopt},
    {"1.3.36.3.3.2.8.1.1.7"_oid, "brainpoolP256r1", 256, std::nullopt},
    {"1.3.36.3.3.2.8.1.1.11"_oid, "brainpoolP384r1", 384, std::nullopt},
    {"1.3.36.3.3.2.8.1.1.13"_oid, "brainpoolP512r1", 512, std::nullopt},
};

// The ECDSA algorithm a composite's second half signs with.
std::optional<AlgorithmId> ecdsa_half(AlgorithmId id) {
    // Plain ECDSA algorithms map to themselves, which lets ec_curve_oid treat them and the
    // composites alike.
    switch (id) {
        case AlgorithmId::EcdsaP256:
        case AlgorithmId::MlDsa44EcdsaP256:
        case AlgorithmId::MlDsa65EcdsaP256: return AlgorithmId::EcdsaP256;
        case AlgorithmId::EcdsaP384:
        case AlgorithmId::MlDsa65EcdsaP384:
        case AlgorithmId::MlDsa87EcdsaP384: return AlgorithmId::EcdsaP384;
        case AlgorithmId::EcdsaP521: return AlgorithmId::EcdsaP521;
        default: return std::nullopt;
    }
}

// The whole-byte size rule the key layer loads RSA keys by.
AlgorithmId rsa_by_size(std::uint32_t bits, bool pss) {
    // Rounds up to whole bytes, so a modulus a few bits short keeps its class: 3065 bits gives
    // 3072 / 8 * 8 = 3072, while 3064 bits stays 3064 and falls below the limit.
    const std::uint32_t whole_bytes = (bits + 7) / 8 * 8;
    if (whole_bytes >= 4096) return pss ? AlgorithmId::Rsa4096Pss : AlgorithmId::Rsa4096;
    if (whole_bytes >= 3072) return pss ? AlgorithmId::Rsa3072Pss : AlgorithmId::Rsa3072;
    // There is no 2048-bit PSS algorithm, so a 2048-bit PSS key is reported as Rsa3072Pss.
    return pss ? AlgorithmId::Rsa3072Pss : AlgorithmId::Rsa2048;
}

// Used twice by rsa_pss_params, for the message hash and for the hash inside MGF1; both carry an
// explicit NULL.
void write_sha256_identifier(der::Writer& w) {
    w.sequence([&] {
        w.oid(kSha256);
        w.null();
    });
}

base::Bytes algorithm_identifier(AlgorithmId id, bool null_for_pkcs1) {
    der::Writer w;
    w.sequence([&] {
        w.oid(signature_oid(id));
        // PSS has to be tested first because is_rsa is true for it as well: in the other order the
        // CRL form would get NULL in place of the PSS parameters.
        if (is_rsa_pss(id))
            w.raw(rsa_pss_params());
        else if (is_rsa(id) && null_for_pkcs1)
            w.null();
    });
    // Only fixed, valid identifiers are written: the writer cannot fail here.
    return std::move(w).finish().value();
}

}  // namespace

// Relies on the values running from 0 to 18 without a gap: 18 gives Rsa4096Pss, 19 gives nothing.
std::optional<AlgorithmId> algorithm_from_byte(std::uint8_t value) {
    if (value >= kAlgorithmCount) return std::nullopt;
    return static_cast<AlgorithmId>(value);
}

std::string_view variant_name(AlgorithmId id) { return info(id).variant; }
std::string_view display_name(AlgorithmId id) { return info(id).display; }

std::optional<AlgorithmId> algorithm_from_variant_name(std::string_view name) {
    for (AlgorithmId id : kAllAlgorithms)
        if (info(id).variant == name) return id;
    return std::nullopt;
}

std::optional<AlgorithmId> algorithm_from_display_name(std::string_view name) {
    for (AlgorithmId id : kAllAlgorithms)
        if (info(id).display == name) return id;
    return std::nullopt;
}

bool is_ml_dsa(AlgorithmId id) {
    return id == AlgorithmId::MlDsa44 || id == AlgorithmId::MlDsa65 || id == AlgorithmId::MlDsa87;
}
bool is_slh_dsa(AlgorithmId id) {
    return id == AlgorithmId::SlhDsaSha2_128s || id == AlgorithmId::SlhDsaSha2_192s ||
           id == AlgorithmId::SlhDsaSha2_256s;
}
bool is_composite(AlgorithmId id) {
    return id == AlgorithmId::MlDsa44EcdsaP256 || id == AlgorithmId::MlDsa65EcdsaP256 ||
           id == AlgorithmId::MlDsa65EcdsaP384 || id == AlgorithmId::MlDsa87EcdsaP384;
}
bool is_ecdsa(AlgorithmId id) {
    return id == AlgorithmId::EcdsaP256 || id == AlgorithmId::EcdsaP384 || id == AlgorithmId::EcdsaP521;
}
bool is_rsa_pss(AlgorithmId id) { return id == AlgorithmId::Rsa3072Pss || id == AlgorithmId::Rsa4096Pss; }
bool is_rsa(AlgorithmId id) {
    return id == AlgorithmId::Rsa2048 || id == AlgorithmId::Rsa3072 || id == AlgorithmId::Rsa4096 || is_rsa_pss(id);
}
// Composites are not included, although they have an ECDSA half, because is_ecdsa matches the
// plain algorithms only.
bool is_fips_approved(AlgorithmId id) { return is_ecdsa(id) || (is_rsa(id) && id != AlgorithmId::Rsa2048); }

der::Oid signature_oid(AlgorithmId id) { return info(id).signature; }
der::Oid public_key_oid(AlgorithmId id) { return info(id).public_key; }

std::optional<der::Oid> ec_curve_oid(AlgorithmId id) {
    // The test that ecdsa holds a value is needed: two empty optionals compare equal, so without
    // it Ed25519 would match the secp256k1 row, whose algorithm is also empty.
    const auto ecdsa = ecdsa_half(id);
    for (const NamedCurve& curve : kCurves)
        if (ecdsa && curve.ecdsa == ecdsa) return curve.oid;
    return std::nullopt;
}

// The pointer refers to the constant table, so it stays valid for the whole run and the caller
// must not free it.
const NamedCurve* named_curve(const der::Oid& oid) {
    for (const NamedCurve& curve : kCurves)
        if (curve.oid == oid) return &curve;
    return nullptr;
}

base::Bytes signature_algorithm_identifier(AlgorithmId id) { return algorithm_identifier(id, false); }
base::Bytes crl_signature_algorithm_identifier(AlgorithmId id) { return algorithm_identifier(id, true); }

base::Bytes rsa_pss_params() {
    der::Writer w;
    w.sequence([&] {
        w.explicit_tag(0, [&] { write_sha256_identifier(w); });
        w.explicit_tag(1, [&] {
            w.sequence([&] {
                w.oid(kMgf1);
                write_sha256_identifier(w);
            });
        });
        // The salt is as long as a SHA-256 digest, 32 bytes. Rsa3072Pss and Rsa4096Pss share all
        // these parameters, so their signature identifiers are byte for byte the same.
        w.explicit_tag(2, [&] { w.integer(32); });
    });
    return std::move(w).finish().value();
}

// Rsa4096 and Rsa4096Pss never come out of here, since a smaller algorithm with the same
// identifier precedes each; the key itself is needed to learn the size.
std::optional<AlgorithmId> algorithm_from_signature_oid(const der::Oid& oid) {
    // The first algorithm in enumeration order that signs under the identifier: Rsa2048 for
    // sha256WithRSAEncryption, Rsa3072Pss for RSASSA-PSS.
    for (AlgorithmId id : kAllAlgorithms)
        if (info(id).signature == oid) return id;
    return std::nullopt;
}

base::Result<AlgorithmId, CoreError> algorithm_from_public_key(base::ByteView spki_der) {
    return algorithm_from_public_key(DRELM_TRY(read_spki(spki_der)));
}

// The EC and RSA branches must come before the final scan. That scan returns the first row with a
// matching key identifier, so a P-384 key reaching it would be taken for EcdsaP256.
base::Result<AlgorithmId, CoreError> algorithm_from_public_key(const SpkiParts& spki) {
    const der::Oid& oid = spki.algorithm;
    if (oid == kEcPublicKey) {
        const auto curve_oid = curve_parameter(spki);
        if (!curve_oid) return base::Err(CoreError::invalid_key("EC key without curve parameters"));
        const NamedCurve* curve = named_curve(*curve_oid);
        // An unlisted curve and a listed one without an ECDSA algorithm end in the same error; the
        // null test comes first so that the pointer is not followed when nothing was found.
        if (curve == nullptr || !curve->ecdsa)
            return base::Err(CoreError::unsupported_algorithm("Unknown EC curve OID: " + curve_oid->to_string()));
        return *curve->ecdsa;
    }
    // The identifier decides between the PSS and PKCS#1 v1.5 families, and the modulus size then
    // picks the member.
    if (oid == kRsaEncryption || oid == kRsaPss) {
        const auto bits = public_key_bits(spki);
        if (!bits) return base::Err(CoreError::invalid_key("RSA public key does not decode"));
        return rsa_by_size(*bits, oid == kRsaPss);
    }
    // The remaining identifiers name one algorithm each.
    for (AlgorithmId id : kAllAlgorithms)
        if (info(id).public_key == oid) return id;
    return base::Err(CoreError::unsupported_algorithm("Unknown public key algorithm OID: " + oid.to_string()));
}

}  // namespace drelm::core::algo
