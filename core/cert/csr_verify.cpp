// Self-signature checks of certificate requests, for every signature algorithm the CA issues for.

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/algo/composite_der.hpp"
#include "core/algo/mldsa/mldsa.hpp"
#include "core/algo/openssl_key.hpp"
#include "core/algo/slhdsa/slhdsa.hpp"
#include "core/cert/csr.hpp"

namespace drelm::core::cert {

using base::Err;
namespace ossl = algo::openssl;

namespace {

enum class Scheme { Ed25519, EcdsaSha256, EcdsaSha384, RsaPkcs1, RsaPss, MlDsa, SlhDsa, Composite };

struct Row {
    std::string_view oid;
    Scheme scheme;
    ossl::Digest digest = ossl::Digest::None;
    AlgorithmId algorithm = AlgorithmId::EcdsaP256;  // for ML-DSA, SLH-DSA and composites
};

// The signature algorithms a request may be signed with. Everything else is refused, among them
// ecdsa-with-SHA512: requests with P-521 keys cannot be verified.
constexpr Row kRows[] = {
    {"1.3.101.112", Scheme::Ed25519},
    {"1.2.840.10045.4.3.2", Scheme::EcdsaSha256, ossl::Digest::Sha256},
    {"1.2.840.10045.4.3.3", Scheme::EcdsaSha384, ossl::Digest::Sha384},
    {"1.2.840.113549.1.1.11", Scheme::RsaPkcs1, ossl::Digest::Sha256},
    {"1.2.840.113549.1.1.12", Scheme::RsaPkcs1, ossl::Digest::Sha384},
    {"1.2.840.113549.1.1.13", Scheme::RsaPkcs1, ossl::Digest::Sha512},
    {"1.2.840.113549.1.1.10", Scheme::RsaPss},
    {"2.16.840.1.101.3.4.3.17", Scheme::MlDsa, ossl::Digest::None, AlgorithmId::MlDsa44},
    {"2.16.840.1.101.3.4.3.18", Scheme::MlDsa, ossl::Digest::None, AlgorithmId::MlDsa65},
    {"2.16.840.1.101.3.4.3.19", Scheme::MlDsa, ossl::Digest::None, AlgorithmId::MlDsa87},
    {"2.16.840.1.101.3.4.3.20", Scheme::SlhDsa, ossl::Digest::None, AlgorithmId::SlhDsaSha2_128s},
    {"2.16.840.1.101.3.4.3.22", Scheme::SlhDsa, ossl::Digest::None, AlgorithmId::SlhDsaSha2_192s},
    {"2.16.840.1.101.3.4.3.24", Scheme::SlhDsa, ossl::Digest::None, AlgorithmId::SlhDsaSha2_256s},
    {"2.16.840.1.114027.80.8.1.1", Scheme::Composite, ossl::Digest::None, AlgorithmId::MlDsa44EcdsaP256},
    {"2.16.840.1.114027.80.8.1.2", Scheme::Composite, ossl::Digest::None, AlgorithmId::MlDsa65EcdsaP256},
    {"2.16.840.1.114027.80.8.1.3", Scheme::Composite, ossl::Digest::None, AlgorithmId::MlDsa65EcdsaP384},
    {"2.16.840.1.114027.80.8.1.4", Scheme::Composite, ossl::Digest::None, AlgorithmId::MlDsa87EcdsaP384},
};

constexpr std::size_t kMinRsaBits = 2048;
constexpr std::size_t kMaxRsaBits = 8192;

enum class Curve { P256, P384 };

algo::mldsa::ParameterSet mldsa_set(AlgorithmId id) {
    switch (id) {
        case AlgorithmId::MlDsa44:
        case AlgorithmId::MlDsa44EcdsaP256: return algo::mldsa::ParameterSet::MlDsa44;
        case AlgorithmId::MlDsa87:
        case AlgorithmId::MlDsa87EcdsaP384: return algo::mldsa::ParameterSet::MlDsa87;
        default: return algo::mldsa::ParameterSet::MlDsa65;
    }
}

algo::slhdsa::ParameterSet slhdsa_set(AlgorithmId id) {
    switch (id) {
        case AlgorithmId::SlhDsaSha2_192s: return algo::slhdsa::ParameterSet::Sha2_192s;
        case AlgorithmId::SlhDsaSha2_256s: return algo::slhdsa::ParameterSet::Sha2_256s;
        default: return algo::slhdsa::ParameterSet::Sha2_128s;
    }
}

// An EC public key of the curve from a SEC 1 point; null when the point is not on the curve.
// Built from its parameters rather than decoded from a SubjectPublicKeyInfo: OpenSSL's decoder
// framework costs several times an ECDSA verification.
ossl::PkeyPtr ec_public_key(Curve curve, base::ByteView point) {
    if (point.empty()) return nullptr;
    char group[8];
    std::snprintf(group, sizeof group, "%s", curve == Curve::P256 ? "P-256" : "P-384");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                     &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    ERR_clear_error();
    return ok ? ossl::PkeyPtr(key) : nullptr;
}

// True when the bytes are exactly one DER Ecdsa-Sig-Value.
bool is_der_ecdsa_signature(base::ByteView signature) {
    const unsigned char* p = signature.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
    if (sig == nullptr) return false;
    bool whole = p == signature.data() + signature.size();
    unsigned char* again = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &again);
    whole = whole && length == static_cast<int>(signature.size()) &&
            std::equal(signature.begin(), signature.end(), again);
    OPENSSL_free(again);
    ECDSA_SIG_free(sig);
    return whole;
}

bool verify_ecdsa(Curve curve, ossl::Digest digest, base::ByteView point, base::ByteView message,
                  base::ByteView signature) {
    auto key = ec_public_key(curve, point);
    if (!key) return false;
    return ossl::verify(key.get(), digest, ossl::Padding::KeyDefault, message, signature);
}

// The hash of an RSASSA-PSS identifier: the first SHA-2 hash identifier (2.16.840.1.101.3.4.2.x)
// in its encoding picks SHA-384 (x = 2) or SHA-512 (x = 3); anything else is SHA-256. MGF1 uses
// the same hash and the salt is as long as the hash.
ossl::Digest pss_digest(const AlgorithmIdentifier& id) {
    static constexpr std::uint8_t kHashArc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};
    const base::Bytes encoded = id.encoding();
    auto at = std::search(encoded.begin(), encoded.end(), std::begin(kHashArc), std::end(kHashArc));
    if (at == encoded.end() || encoded.end() - at <= static_cast<std::ptrdiff_t>(sizeof kHashArc))
        return ossl::Digest::Sha256;
    switch (*(at + sizeof kHashArc)) {
        case 2: return ossl::Digest::Sha384;
        case 3: return ossl::Digest::Sha512;
        default: return ossl::Digest::Sha256;
    }
}

base::Result<bool, CoreError> verify_rsa(const CertificationRequest& request, ossl::Digest digest,
                                         ossl::Padding padding, base::ByteView message) {
    auto spki = request.info.public_key_info.encoding();
    if (!spki.has_value()) return Err(CoreError::encoding("SPKI encode: " + spki.error().located(" at DER byte ")));
    auto key = ossl::load_public_key(spki.value());
    if (!key.has_value()) return false;
    const int type = EVP_PKEY_get_base_id(key.value().get());
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS) return false;
    const auto bits = static_cast<std::size_t>(EVP_PKEY_get_bits(key.value().get()));
    if (bits < kMinRsaBits || bits > kMaxRsaBits) return false;
    return ossl::verify(key.value().get(), digest, padding, message, request.signature.bytes);
}

base::Result<bool, CoreError> verify_ml_dsa(AlgorithmId id, base::ByteView key, base::ByteView message,
                                            base::ByteView signature) {
    const auto set = mldsa_set(id);
    const std::string_view name = algo::display_name(id);
    if (key.size() != algo::mldsa::public_key_size(set))
        return Err(CoreError::invalid_csr(fmt::format("Invalid {} public key length", name)));
    if (signature.size() != algo::mldsa::signature_size(set))
        return Err(CoreError::invalid_signature(fmt::format("Invalid {} signature length", name)));
    if (!algo::mldsa::signature_decodes(set, signature))
        return Err(CoreError::invalid_signature(fmt::format("Invalid {} signature encoding", name)));
    return algo::mldsa::verify(set, key, message, signature);
}

base::Result<bool, CoreError> verify_slh_dsa(AlgorithmId id, base::ByteView key, base::ByteView message,
                                             base::ByteView signature) {
    const auto set = slhdsa_set(id);
    const std::string_view name = algo::display_name(id);
    if (key.size() != algo::slhdsa::public_key_size(set))
        return Err(CoreError::invalid_csr(fmt::format("Invalid {} public key: signature error", name)));
    if (signature.size() != algo::slhdsa::signature_size(set))
        return Err(CoreError::invalid_signature(fmt::format("Invalid {} signature: signature error", name)));
    return algo::slhdsa::verify(set, key, message, signature);
}

// The element reader of composite public keys: the tag is not examined; long-form lengths of up
// to four bytes.
base::Result<algo::DerElementParts, CoreError> read_composite_element(base::ByteView input) {
    if (input.size() < 2) return Err(CoreError::decoding("DER element too short"));
    std::size_t length = input[1];
    std::size_t header = 2;
    if (length >= 0x80) {
        const std::size_t n = length & 0x7F;
        if (n > 4 || 2 + n > input.size()) return Err(CoreError::decoding("Invalid DER length encoding"));
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = (length << 8) | input[2 + i];
        header += n;
    }
    if (length > input.size() - header) return Err(CoreError::decoding("DER element truncated"));
    return algo::DerElementParts{input.subspan(header, length), input.subspan(header + length)};
}

}  // namespace

base::Result<bool, CoreError> verify_composite_signature(AlgorithmId algorithm, base::ByteView public_key,
                                                         base::ByteView message, base::ByteView signature) {
    const auto parts = DRELM_TRY(algo::parse_der_sequence(signature));
    const auto outer = DRELM_TRY(algo::read_der_element(public_key));
    const base::ByteView body = outer.contents;
    const auto set = mldsa_set(algorithm);
    const std::size_t ml_dsa_key_size = algo::mldsa::public_key_size(set);
    if (body.size() < ml_dsa_key_size)
        return Err(CoreError::invalid_certificate(
            fmt::format("Composite public key too short: {} < {}", body.size(), ml_dsa_key_size)));
    const base::ByteView ml_dsa_key = body.first(ml_dsa_key_size);
    const auto ec_spki = DRELM_TRY(read_composite_element(body.subspan(ml_dsa_key_size)));
    const auto ec_algorithm = DRELM_TRY(read_composite_element(ec_spki.contents));
    const auto point = DRELM_TRY(algo::parse_der_bit_string(ec_algorithm.rest));

    if (parts.ml_dsa.size() != algo::mldsa::signature_size(set))
        return Err(CoreError::invalid_signature(fmt::format("Invalid ML-DSA signature length: {}", parts.ml_dsa.size())));
    if (!algo::mldsa::signature_decodes(set, parts.ml_dsa))
        return Err(CoreError::invalid_signature("Invalid ML-DSA signature encoding"));
    const bool ml_dsa_ok = algo::mldsa::verify(set, ml_dsa_key, message, parts.ml_dsa);

    // The ECDSA half is evaluated whatever the first answer, so that its faults are reported.
    const bool p256 = algorithm == AlgorithmId::MlDsa44EcdsaP256 || algorithm == AlgorithmId::MlDsa65EcdsaP256;
    const char* curve_name = p256 ? "P-256" : "P-384";
    auto key = ec_public_key(p256 ? Curve::P256 : Curve::P384, point.contents);
    if (!key) return Err(CoreError::invalid_certificate(fmt::format("Invalid {} public key: signature error", curve_name)));
    if (!is_der_ecdsa_signature(parts.ecdsa))
        return Err(CoreError::invalid_signature(fmt::format("Invalid {} signature: signature error", curve_name)));
    const bool ecdsa_ok = ossl::verify(key.get(), p256 ? ossl::Digest::Sha256 : ossl::Digest::Sha384,
                                       ossl::Padding::KeyDefault, message, parts.ecdsa);
    return ml_dsa_ok && ecdsa_ok;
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
        case Scheme::Ed25519: {
            if (key.size() != 32) return false;
            ossl::PkeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
            if (!k) return false;
            return ossl::verify(k.get(), ossl::Digest::None, ossl::Padding::KeyDefault, msg, signature);
        }
        case Scheme::EcdsaSha256:
        case Scheme::EcdsaSha384: {
            const auto& params = spki.algorithm.parameters;
            if (!params || params->tag != der::tag::object_identifier ||
                !der::Oid::from_contents(params->content).has_value())
                return Err(CoreError::invalid_csr("EC public key missing curve parameters"));
            const auto curve = der::Oid::from_contents(params->content).value();
            // The curve decides the group; the hash comes from the signature algorithm.
            Curve group;
            if (row->scheme == Scheme::EcdsaSha256)
                group = curve == oids::curve_p384 ? Curve::P384 : Curve::P256;
            else
                group = curve == oids::curve_p256 ? Curve::P256 : Curve::P384;
            return verify_ecdsa(group, row->digest, key, msg, signature);
        }
        case Scheme::RsaPkcs1: return verify_rsa(request, row->digest, ossl::Padding::Pkcs1, msg);
        case Scheme::RsaPss:
            return verify_rsa(request, pss_digest(request.signature_algorithm), ossl::Padding::Pss, msg);
        case Scheme::MlDsa: return verify_ml_dsa(row->algorithm, key, msg, signature);
        case Scheme::SlhDsa: return verify_slh_dsa(row->algorithm, key, msg, signature);
        case Scheme::Composite: return verify_composite_signature(row->algorithm, key, msg, signature);
    }
    return false;
}

}  // namespace drelm::core::cert
