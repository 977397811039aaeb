// Self-signature checks of certificate requests, for every signature algorithm the CA issues for.
// A request proves possession of the key it asks to have certified: its signature must verify,
// and the key must be labelled as a key of the kind the signature was checked with.

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/algo/pq_params.hpp"
#include "core/algo/verify.hpp"
#include "core/cert/csr.hpp"

namespace drelm::core::cert {

using algo::HashAlgorithm;
using base::Err;
using namespace der::literals;

namespace {

enum class Scheme { Ed25519, Ecdsa, RsaPkcs1, RsaPss, MlDsa, SlhDsa, Composite };

struct Row {
    Scheme scheme;
    HashAlgorithm hash = HashAlgorithm::Sha256;      // for ECDSA and RSASSA-PKCS1-v1_5
    AlgorithmId algorithm = AlgorithmId::Ed25519;    // for Ed25519, ML-DSA, SLH-DSA and composites
};

struct ClassicalRow {
    der::Oid oid;
    Row row;
};

// The classical signature algorithms a request may be signed with. Everything else is refused,
// among them ecdsa-with-SHA512: requests with P-521 keys cannot be verified.
constexpr ClassicalRow kClassical[] = {
    {"1.2.840.10045.4.3.2"_oid, {Scheme::Ecdsa, HashAlgorithm::Sha256}},
    {"1.2.840.10045.4.3.3"_oid, {Scheme::Ecdsa, HashAlgorithm::Sha384}},
    {"1.2.840.113549.1.1.11"_oid, {Scheme::RsaPkcs1, HashAlgorithm::Sha256}},
    {"1.2.840.113549.1.1.12"_oid, {Scheme::RsaPkcs1, HashAlgorithm::Sha384}},
    {"1.2.840.113549.1.1.13"_oid, {Scheme::RsaPkcs1, HashAlgorithm::Sha512}},
    {"1.2.840.113549.1.1.10"_oid, {Scheme::RsaPss}},
};

// How a signature identifier is verified: Ed25519, ML-DSA, SLH-DSA and the composites by the
// algorithm whose identifier it is, the others by the table above.
std::optional<Row> row_for(const der::Oid& oid) {
    for (const auto& [known, row] : kClassical)
        if (known == oid) return row;
    const auto id = algo::algorithm_from_signature_oid(oid);
    if (!id) return std::nullopt;
    if (*id == AlgorithmId::Ed25519) return Row{Scheme::Ed25519, HashAlgorithm::Sha256, *id};
    if (algo::is_ml_dsa(*id)) return Row{Scheme::MlDsa, HashAlgorithm::Sha256, *id};
    if (algo::is_slh_dsa(*id)) return Row{Scheme::SlhDsa, HashAlgorithm::Sha256, *id};
    if (algo::is_composite(*id)) return Row{Scheme::Composite, HashAlgorithm::Sha256, *id};
    return std::nullopt;
}

// Whether a key under `key_oid` belongs to the family the row verifies with: RSA rows take
// rsaEncryption and id-RSASSA-PSS keys, ECDSA rows id-ecPublicKey, the others exactly their
// algorithm's key identifier.
bool key_fits(const Row& row, const der::Oid& key_oid) {
    switch (row.scheme) {
        case Scheme::RsaPkcs1:
        case Scheme::RsaPss:
            return key_oid == algo::public_key_oid(AlgorithmId::Rsa2048) ||
                   key_oid == algo::public_key_oid(AlgorithmId::Rsa3072Pss);
        case Scheme::Ecdsa: return key_oid == algo::public_key_oid(AlgorithmId::EcdsaP256);
        default: return key_oid == algo::public_key_oid(row.algorithm);
    }
}

base::Result<base::Bytes, CoreError> spki_der(const CertificationRequest& request) {
    auto spki = request.info.public_key_info.encoding();
    if (!spki.has_value()) return Err(CoreError::encoding("SPKI encode: " + spki.error().located(" at DER byte ")));
    return std::move(spki).value();
}

// The curve of an ECDSA key (the hash comes from the signature algorithm). Nothing for P-521,
// which requests cannot be verified on; an error for a key without a named curve and for a curve
// the system does not sign on, which is never taken for another.
base::Result<std::optional<algo::EcCurve>, CoreError> ecdsa_curve(base::ByteView spki) {
    auto algorithm = algo::algorithm_from_public_key(spki);
    if (!algorithm) {
        if (algorithm.error().kind() == CoreError::Kind::InvalidKey)
            return Err(CoreError::invalid_csr("EC public key missing curve parameters"));
        return Err(std::move(algorithm).error());
    }
    switch (*algorithm) {
        case AlgorithmId::EcdsaP256: return std::optional(algo::EcCurve::P256);
        case AlgorithmId::EcdsaP384: return std::optional(algo::EcCurve::P384);
        default: return std::optional<algo::EcCurve>();
    }
}

// RSASSA-PSS with the parameters the signature identifier declares.
base::Result<bool, CoreError> verify_rsa_pss(const CertificationRequest& request, base::ByteView spki,
                                             base::ByteView message) {
    const auto& parameters = request.signature_algorithm.parameters;
    if (!parameters) return Err(CoreError::invalid_signature("Invalid RSASSA-PSS parameters: absent"));
    const algo::PssParameters pss = DRELM_TRY(algo::decode_rsa_pss_params(parameters->encoding()));
    return algo::verify_rsa_pss(spki, pss, message, request.signature.bytes);
}

// Kept apart from algo::verify_signature: raw key bits only, and a wrong key size is the request's fault (InvalidCsr).
base::Result<bool, CoreError> verify_ml_dsa(AlgorithmId id, base::ByteView key, base::ByteView message,
                                            base::ByteView signature) {
    const auto set = algo::ml_dsa_set(id);
    const std::string_view name = algo::display_name(id);
    if (key.size() != algo::mldsa::public_key_size(set))
        return Err(CoreError::invalid_csr(fmt::format("Invalid {} public key length", name)));
    if (signature.size() != algo::mldsa::signature_size(set))
        return Err(CoreError::invalid_signature(fmt::format("Invalid {} signature length", name)));
    if (!algo::mldsa::signature_decodes(set, signature))
        return Err(CoreError::invalid_signature(fmt::format("Invalid {} signature encoding", name)));
    return algo::mldsa::verify(set, key, message, signature);
}

// Its size errors end in "signature error" (algo's say "length"), and the key's is InvalidCsr.
base::Result<bool, CoreError> verify_slh_dsa(AlgorithmId id, base::ByteView key, base::ByteView message,
                                             base::ByteView signature) {
    const auto set = algo::slh_dsa_set(id);
    const std::string_view name = algo::display_name(id);
    if (key.size() != algo::slhdsa::public_key_size(set))
        return Err(CoreError::invalid_csr(fmt::format("Invalid {} public key: signature error", name)));
    if (signature.size() != algo::slhdsa::signature_size(set))
        return Err(CoreError::invalid_signature(fmt::format("Invalid {} signature: signature error", name)));
    return algo::slhdsa::verify(set, key, message, signature);
}

}  // namespace

base::Result<bool, CoreError> verify_composite_signature(AlgorithmId algorithm, base::ByteView public_key,
                                                         base::ByteView message, base::ByteView signature) {
    return algo::verify_composite_signature(algorithm, public_key, message, signature);
}

base::Result<bool, CoreError> verify_csr_signature(const CertificationRequest& request) {
    auto message = request.encode_info();
    if (!message.has_value())
        return Err(CoreError::encoding("Failed to encode CertReqInfo: " + message.error().located(" at DER byte ")));
    if (request.signature.unused_bits != 0)
        return Err(CoreError::invalid_signature("Signature BitString has unused bits"));
    const auto row = row_for(request.signature_algorithm.oid);
    if (!row)
        return Err(CoreError::unsupported_algorithm("CSR signature verification not supported for algorithm OID: " +
                                                    request.signature_algorithm_oid()));

    const auto& spki = request.info.public_key_info;
    const bool rsa = row->scheme == Scheme::RsaPkcs1 || row->scheme == Scheme::RsaPss;
    if (!rsa && spki.subject_public_key.unused_bits != 0) return Err(CoreError::invalid_csr("Invalid public key BitString"));
    if (!key_fits(*row, spki.algorithm.oid))
        return Err(CoreError::invalid_csr(fmt::format("Public key algorithm {} does not match signature algorithm {}",
                                                      spki.algorithm.oid.to_string(),
                                                      request.signature_algorithm_oid())));

    const base::ByteView key = spki.subject_public_key.bytes;
    const base::ByteView signature = request.signature.bytes;
    const base::ByteView msg = message.value();
    switch (row->scheme) {
        case Scheme::Ed25519: return algo::verify_ed25519(key, msg, signature);
        case Scheme::Ecdsa: {
            const base::Bytes encoded = DRELM_TRY(spki_der(request));
            const auto curve = DRELM_TRY(ecdsa_curve(encoded));
            if (!curve) return false;
            // A point off the curve and a signature that is not DER do not verify; here they
            // are answers, not errors.
            return algo::verify_ecdsa(*curve, key, row->hash, msg, signature).value_or(false);
        }
        case Scheme::RsaPkcs1: {
            const base::Bytes encoded = DRELM_TRY(spki_der(request));
            return algo::verify_rsa_pkcs1_v15(encoded, row->hash, msg, signature);
        }
        case Scheme::RsaPss: {
            const base::Bytes encoded = DRELM_TRY(spki_der(request));
            return verify_rsa_pss(request, encoded, msg);
        }
        case Scheme::MlDsa: return verify_ml_dsa(row->algorithm, key, msg, signature);
        case Scheme::SlhDsa: return verify_slh_dsa(row->algorithm, key, msg, signature);
        case Scheme::Composite: return algo::verify_composite_signature(row->algorithm, key, msg, signature);
    }
    return false;
}

}  // namespace drelm::core::cert
