// Self-signature checks of certificate requests, for every signature algorithm the CA issues for.

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/algo/pq_params.hpp"
#include "core/algo/verify.hpp"
#include "core/cert/csr.hpp"

namespace drelm::core::cert {

using algo::HashAlgorithm;
using base::Err;

namespace {

enum class Scheme { Ed25519, EcdsaSha256, EcdsaSha384, RsaPkcs1, RsaPss, MlDsa, SlhDsa, Composite };

struct Row {
    std::string_view oid;
    Scheme scheme;
    HashAlgorithm hash = HashAlgorithm::Sha256;   // for ECDSA and RSASSA-PKCS1-v1_5
    AlgorithmId algorithm = AlgorithmId::EcdsaP256;  // for ML-DSA, SLH-DSA and composites
};

// The signature algorithms a request may be signed with. Everything else is refused, among them
// ecdsa-with-SHA512: requests with P-521 keys cannot be verified.
constexpr Row kRows[] = {
    {"1.3.101.112", Scheme::Ed25519},
    {"1.2.840.10045.4.3.2", Scheme::EcdsaSha256, HashAlgorithm::Sha256},
    {"1.2.840.10045.4.3.3", Scheme::EcdsaSha384, HashAlgorithm::Sha384},
    {"1.2.840.113549.1.1.11", Scheme::RsaPkcs1, HashAlgorithm::Sha256},
    {"1.2.840.113549.1.1.12", Scheme::RsaPkcs1, HashAlgorithm::Sha384},
    {"1.2.840.113549.1.1.13", Scheme::RsaPkcs1, HashAlgorithm::Sha512},
    {"1.2.840.113549.1.1.10", Scheme::RsaPss},
    {"2.16.840.1.101.3.4.3.17", Scheme::MlDsa, HashAlgorithm::Sha256, AlgorithmId::MlDsa44},
    {"2.16.840.1.101.3.4.3.18", Scheme::MlDsa, HashAlgorithm::Sha256, AlgorithmId::MlDsa65},
    {"2.16.840.1.101.3.4.3.19", Scheme::MlDsa, HashAlgorithm::Sha256, AlgorithmId::MlDsa87},
    {"2.16.840.1.101.3.4.3.20", Scheme::SlhDsa, HashAlgorithm::Sha256, AlgorithmId::SlhDsaSha2_128s},
    {"2.16.840.1.101.3.4.3.22", Scheme::SlhDsa, HashAlgorithm::Sha256, AlgorithmId::SlhDsaSha2_192s},
    {"2.16.840.1.101.3.4.3.24", Scheme::SlhDsa, HashAlgorithm::Sha256, AlgorithmId::SlhDsaSha2_256s},
    {"2.16.840.1.114027.80.8.1.1", Scheme::Composite, HashAlgorithm::Sha256, AlgorithmId::MlDsa44EcdsaP256},
    {"2.16.840.1.114027.80.8.1.2", Scheme::Composite, HashAlgorithm::Sha256, AlgorithmId::MlDsa65EcdsaP256},
    {"2.16.840.1.114027.80.8.1.3", Scheme::Composite, HashAlgorithm::Sha256, AlgorithmId::MlDsa65EcdsaP384},
    {"2.16.840.1.114027.80.8.1.4", Scheme::Composite, HashAlgorithm::Sha256, AlgorithmId::MlDsa87EcdsaP384},
};

// The hash of an RSASSA-PSS identifier: the first SHA-2 hash identifier (2.16.840.1.101.3.4.2.x)
// in its encoding picks SHA-384 (x = 2) or SHA-512 (x = 3); anything else is SHA-256. MGF1 uses
// the same hash and the salt is as long as the hash.
HashAlgorithm pss_hash(const AlgorithmIdentifier& id) {
    static constexpr std::uint8_t kHashArc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};
    const base::Bytes encoded = id.encoding();
    auto at = std::search(encoded.begin(), encoded.end(), std::begin(kHashArc), std::end(kHashArc));
    if (at == encoded.end() || encoded.end() - at <= static_cast<std::ptrdiff_t>(sizeof kHashArc))
        return HashAlgorithm::Sha256;
    switch (*(at + sizeof kHashArc)) {
        case 2: return HashAlgorithm::Sha384;
        case 3: return HashAlgorithm::Sha512;
        default: return HashAlgorithm::Sha256;
    }
}

// The key is the request's SubjectPublicKeyInfo, re-encoded in DER.
base::Result<bool, CoreError> verify_rsa(const CertificationRequest& request, HashAlgorithm hash, bool pss,
                                         base::ByteView message) {
    auto spki = request.info.public_key_info.encoding();
    if (!spki.has_value()) return Err(CoreError::encoding("SPKI encode: " + spki.error().located(" at DER byte ")));
    const base::ByteView signature = request.signature.bytes;
    return pss ? algo::verify_rsa_pss(spki.value(), hash, message, signature)
               : algo::verify_rsa_pkcs1_v15(spki.value(), hash, message, signature);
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
    const std::string oid = request.signature_algorithm.oid.to_string();
    const Row* row = nullptr;
    for (const auto& r : kRows)
        if (r.oid == oid) row = &r;
    if (row == nullptr)
        return Err(CoreError::unsupported_algorithm("CSR signature verification not supported for algorithm OID: " + oid));

    const auto& spki = request.info.public_key_info;
    const bool rsa = row->scheme == Scheme::RsaPkcs1 || row->scheme == Scheme::RsaPss;
    if (!rsa && spki.subject_public_key.unused_bits != 0) return Err(CoreError::invalid_csr("Invalid public key BitString"));

    const base::ByteView key = spki.subject_public_key.bytes;
    const base::ByteView signature = request.signature.bytes;
    const base::ByteView msg = message.value();
    switch (row->scheme) {
        case Scheme::Ed25519: return algo::verify_ed25519(key, msg, signature);
        case Scheme::EcdsaSha256:
        case Scheme::EcdsaSha384: {
            const auto& params = spki.algorithm.parameters;
            if (!params || params->tag != der::tag::object_identifier ||
                !der::Oid::from_contents(params->content).has_value())
                return Err(CoreError::invalid_csr("EC public key missing curve parameters"));
            const auto curve = der::Oid::from_contents(params->content).value();
            // The curve decides the group; the hash comes from the signature algorithm.
            algo::EcCurve group;
            if (row->scheme == Scheme::EcdsaSha256)
                group = curve == oids::curve_p384 ? algo::EcCurve::P384 : algo::EcCurve::P256;
            else
                group = curve == oids::curve_p256 ? algo::EcCurve::P256 : algo::EcCurve::P384;
            // A point off the curve and a signature that is not DER do not verify; here they
            // are answers, not errors.
            return algo::verify_ecdsa(group, key, row->hash, msg, signature).value_or(false);
        }
        case Scheme::RsaPkcs1: return verify_rsa(request, row->hash, false, msg);
        case Scheme::RsaPss: return verify_rsa(request, pss_hash(request.signature_algorithm), true, msg);
        case Scheme::MlDsa: return verify_ml_dsa(row->algorithm, key, msg, signature);
        case Scheme::SlhDsa: return verify_slh_dsa(row->algorithm, key, msg, signature);
        case Scheme::Composite: return algo::verify_composite_signature(row->algorithm, key, msg, signature);
    }
    return false;
}

}  // namespace drelm::core::cert
