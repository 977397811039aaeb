/*
 * Issues certificates under a loaded CA and creates root and intermediate CAs. For issuance, a
 * template is filled with issuer fields, usages and URLs, then signed by the CA's signer and
 * packed with its PEM and display fields; a signing request and a freshly generated key differ
 * only in how they reach that template. Creating a CA generates a key, fills a builder from the
 * parameters, signs it with that same key or with the parent's signer, and loads the result as a
 * new authority. Values that depend on the CA certificate alone are computed once at construction.
 * Issuing and creating an intermediate both advance the signing CA's counter, so they need a
 * mutable authority.
 */
#include "core/cert/authority.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "core/cert/serial.hpp"

namespace drelm::core::cert {

using base::Err;

std::string_view profile_name(CertificateProfile profile) {
    switch (profile) {
        case CertificateProfile::TlsServer: return "TlsServer";
        case CertificateProfile::TlsClient: return "TlsClient";
        case CertificateProfile::TlsServerClient: return "TlsServerClient";
        case CertificateProfile::CodeSigning: return "CodeSigning";
        case CertificateProfile::Email: return "Email";
        case CertificateProfile::OcspResponder: return "OcspResponder";
        case CertificateProfile::SubordinateCa: return "SubordinateCa";
        case CertificateProfile::Custom: return "Custom";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. The
    // switch has no default label, so a compiler that warns about unhandled enumerators can point
    // out a new profile missing here.
    return "Custom";
}

namespace {

using KU = KeyUsageBit;

// digitalSignature, with keyEncipherment only for an rsaEncryption key: no other key the CA
// certifies can encipher keys, and EC keys (RFC 5480), EdDSA keys (RFC 8410) and RSASSA-PSS keys
// (RFC 4055) must not assert it.
KeyUsage signing_usage(const CertificateBuilder& b) {
    const auto usage = [](const SubjectPublicKeyInfo& spki) {
        if (spki.algorithm.oid == oids::rsa_encryption)
            return KeyUsage::of({KU::DigitalSignature, KU::KeyEncipherment});
        return KeyUsage::of({KU::DigitalSignature});
    };
    // The decoded form is preferred because it saves parsing the key again. Without it the raw
    // bytes are decoded, and bytes that do not decode give digitalSignature alone instead of an
    // error, since this function has no way to report one.
    if (b.public_key_info) return usage(*b.public_key_info);
    auto spki = decode_spki(b.public_key);
    return spki.has_value() ? usage(*spki) : KeyUsage::of({KU::DigitalSignature});
}

// Sets only the usage fields, plus the basic constraints for a subordinate CA. The builder must
// already hold its public key, and the decoded key where there is one, because signing_usage reads
// both to choose the bits. Custom leaves the builder as it was.
void apply_profile(CertificateBuilder& b, CertificateProfile profile) {
    switch (profile) {
        case CertificateProfile::TlsServer:
            b.key_usage = signing_usage(b);
            b.extended_key_usage = server_auth_eku();
            break;
        case CertificateProfile::TlsClient:
            // Fixed whatever the key type: a TLS client proves itself by signing the handshake, so
            // an RSA key gets no keyEncipherment here, unlike in the server profiles.
            b.key_usage = KeyUsage::of({KU::DigitalSignature});
            b.extended_key_usage = std::vector<der::Oid>{oids::kp_client_auth};
            break;
        case CertificateProfile::TlsServerClient:
            b.key_usage = signing_usage(b);
            b.extended_key_usage = std::vector<der::Oid>{oids::kp_server_auth, oids::kp_client_auth};
            break;
        case CertificateProfile::CodeSigning:
            b.key_usage = KeyUsage::of({KU::DigitalSignature});
            b.extended_key_usage = std::vector<der::Oid>{oids::kp_code_signing};
            break;
        case CertificateProfile::Email:
            b.key_usage = signing_usage(b);
            b.extended_key_usage = std::vector<der::Oid>{oids::kp_email_protection};
            break;
        case CertificateProfile::OcspResponder:
            b.key_usage = KeyUsage::of({KU::DigitalSignature});
            b.extended_key_usage = std::vector<der::Oid>{oids::kp_ocsp_signing};
            break;
        case CertificateProfile::SubordinateCa:
            b.key_usage = KeyUsage::of({KU::DigitalSignature, KU::KeyCertSign, KU::CrlSign});
            // Path length 0 lets the holder sign end-entity certificates but no further CA below
            // it.
            b.basic_constraints = BasicConstraints{true, 0};
            break;
        case CertificateProfile::Custom: break;
    }
}

// The key-usage, constraint, policy and URL fields every CA certificate of the hierarchy gets.
void apply_ca_fields(CertificateBuilder& b, const CaParams& params, std::string ca_id) {
    // The CA creators construct their builder without a validity, so the window comes from here.
    b.validity = params.validity;
    b.issuer_metadata = IssuerMetadata::create(std::move(ca_id));
    b.key_usage = KeyUsage::of({KU::DigitalSignature, KU::KeyCertSign, KU::CrlSign});
    // An absent path_len sets no limit on the depth of CAs below, whereas 0 allows none; the two
    // must not be confused.
    b.basic_constraints = BasicConstraints{true, params.path_len};
    b.certificate_policies = params.policies ? *params.policies : CertificatePolicies::default_policy();
    if (!params.crl_urls.empty()) b.crl_distribution_urls = params.crl_urls;
    // One non-empty list is enough to write the extension; the other is then passed on empty. With
    // both empty the field stays untouched.
    if (!params.ocsp_urls.empty() || !params.ca_issuer_urls.empty())
        b.authority_info_access = AuthorityInfoAccess{params.ocsp_urls, params.ca_issuer_urls};
    if (params.extended_key_usage) b.extended_key_usage = *params.extended_key_usage;
}

// "base//" becomes "base", and a string made only of slashes becomes empty.
std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Exports the new private key twice: the DER form moves into the authority's local signer, and the
// PEM form goes back to the caller. If an export or the reloading of the certificate fails, the
// caller gets the error and neither the authority nor the key.
base::Result<CaCreated, CoreError> finish_ca(CaKind kind, const Certificate& certificate, const KeyPair& key,
                                             AlgorithmId algorithm, std::uint64_t serial_counter) {
    const std::string pem = DRELM_TRY(certificate_to_pem(certificate));
    base::SecretBytes private_der = DRELM_TRY(key.private_key_der());
    base::SecretString private_pem = DRELM_TRY(key.private_key_pem());
    auto authority = DRELM_TRY(
        CertificateAuthority::create(kind, certificate.der, std::move(private_der), algorithm, serial_counter));
    return CaCreated{std::move(authority), pem, certificate.der, std::move(private_pem)};
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// certificate_ must stay declared before the PEM, key identifier and issuer text derived from it,
// and key_id_ before issued_ca_id_; otherwise they would read members not yet constructed. The CA
// id takes at most eight bytes, so a 20-byte identifier gives 16 hexadecimal digits and a 5-byte
// one gives 10, without reading past its end.
CertificateAuthority::CertificateAuthority(CaKind kind, Certificate certificate, CaSigner signer,
                                           std::uint64_t counter)
    : serial_counter(counter),
      kind_(kind),
      certificate_(std::move(certificate)),
      certificate_pem_(certificate_der_to_pem(certificate_.der)),
      key_id_(certificate_key_identifier(certificate_)),
      issued_ca_id_(base::hex_encode(base::ByteView(key_id_).first(std::min<std::size_t>(8, key_id_.size())))),
      issuer_text_(subject_name_from_rdns(certificate_.subject).to_display_string()),
      signer_(std::move(signer)) {
    // Without the parts (an algorithm whose identifier cannot be written) every template works
    // its issuer fields out itself, and signing reports the failure.
    if (auto parts = IssuerParts::make(certificate_.subject_der, certificate_.subject, key_id_, signer_.algorithm(),
                                       issued_ca_id_))
        issuer_parts_ = std::move(parts).value();
}

base::Result<CertificateAuthority, CoreError> CertificateAuthority::create(CaKind kind, base::Bytes certificate_der,
                                                                           base::SecretBytes private_key_der,
                                                                           AlgorithmId algorithm,
                                                                           std::uint64_t serial_counter) {
    // Wrapping the key in a local signer makes this path identical to the external one from here
    // on, so issuance does not need to know where the key lives.
    return with_signer(kind, std::move(certificate_der), CaSigner::local(std::move(private_key_der), algorithm),
                       serial_counter);
}

base::Result<CertificateAuthority, CoreError> CertificateAuthority::with_signer(CaKind kind,
                                                                                base::Bytes certificate_der,
                                                                                CaSigner signer,
                                                                                std::uint64_t serial_counter) {
    // Decoding comes before construction because the constructor derives its cached values from
    // the certificate and returns no error of its own.
    auto certificate = DRELM_TRY(decode_certificate_der(certificate_der));
    return CertificateAuthority(kind, std::move(certificate), std::move(signer), serial_counter);
}

std::string CertificateAuthority::issued_ca_id() const { return issued_ca_id_; }

// Both ends of the window count as valid: a time equal to not_before or not_after passes, and one
// past not_after is refused as expired.
base::Result<void, CoreError> CertificateAuthority::check_usable(base::UtcTime now) const {
    if (now < certificate_.validity.not_before)
        return Err(CoreError::certificate_not_yet_valid(fmt::format(
            "CA certificate is not valid before {}", base::format_error_time(certificate_.validity.not_before))));
    if (now > certificate_.validity.not_after)
        return Err(CoreError::certificate_expired(fmt::format(
            "CA certificate expired at {}", base::format_error_time(certificate_.validity.not_after))));
    return {};
}

CertificateBuilder CertificateAuthority::issued_template(SubjectName subject, base::Bytes public_key,
                                                         std::optional<SubjectPublicKeyInfo> public_key_info,
                                                         AlgorithmId key_algorithm, const Validity& validity,
                                                         CertificateProfile profile) const {
    CertificateBuilder b(std::move(subject), std::move(public_key), key_algorithm, validity);
    // Must precede apply_profile, which picks the key usage from this field when it is set and
    // otherwise decodes the raw key.
    b.public_key_info = std::move(public_key_info);
    // The issuer is the CA certificate's subject exactly as it is encoded there, so that
    // relying parties chain the certificate to it whatever attributes or string types it uses.
    b.issuer_der = certificate_.subject_der;
    b.authority_key_id = key_id_;
    b.issuer_parts = issuer_parts_;
    apply_profile(b, profile);
    // crl_url and aia_base_url are read for each template, so changing them affects later
    // certificates without reloading the CA.
    if (crl_url) b.crl_distribution_urls = {*crl_url};
    if (aia_base_url) {
        // Trimming keeps the joined paths to a single slash: "base/" and "base" both give
        // "base/ocsp" and "base/ca.crt".
        const std::string base = trim_trailing_slashes(*aia_base_url);
        b.authority_info_access = AuthorityInfoAccess{{base + "/ocsp"}, {base + "/ca.crt"}};
    }
    b.issuer_metadata = IssuerMetadata::create(issued_ca_id());
    return b;
}

// Signs the template as given and neither checks the CA's validity window nor moves the counter;
// callers do both beforehand. private_key_pem stays empty here and is filled in by
// issue_with_new_key.
base::Result<IssuedCertificate, CoreError> CertificateAuthority::sign_issued(const CertificateBuilder& b,
                                                                             CertificateProfile profile) {
    auto certificate = DRELM_TRY(b.sign_with_ca(signer_));
    IssuedCertificate issued;
    issued.der = certificate.der;
    issued.pem = certificate_der_to_pem(certificate.der);
    // The reported serial is the builder's own, not serial_counter, which only counts.
    issued.serial_hex = serial_to_hex(b.serial);
    issued.subject_common_name = b.subject.common_name;
    issued.issuer = issuer_text_;
    issued.validity = b.validity;
    issued.profile = profile;
    // Moved last, because the DER and PEM copies above still read from it.
    issued.certificate = std::move(certificate);
    return issued;
}

base::Result<CertificateBuilder, CoreError> CertificateAuthority::template_for_request(
    const IssueRequest& request) const {
    // Without an override the subject is rebuilt from the attributes the system knows, with the
    // first common name only: the certificate then names exactly what callers checked.
    const CertificationRequest& csr = request.request();
    // An override replaces the request's value as soon as it is present, even when empty. An empty
    // names override on a request without a subject therefore ends in the error below, although
    // the request itself may ask for names.
    SubjectName subject = request.subject ? *request.subject : subject_name_from_rdns(csr.info.subject);
    SubjectAltNames names = request.subject_alt_names ? *request.subject_alt_names : csr.requested_subject_alt_names();
    // Either one alone suffices: a certificate may carry just a subject or just alternative names.
    if (subject.empty() && names.empty())
        return Err(CoreError::invalid_csr("the request names neither a subject nor subject alternative names"));

    auto spki = csr.info.public_key_info.encoding();
    if (!spki.has_value()) return Err(encoding_error_from_der(spki.error()));

    // The request's key as it was decoded: the template does not decode it again.
    CertificateBuilder b = issued_template(std::move(subject), std::move(spki).value(), csr.info.public_key_info,
                                           algorithm(), request.validity, request.profile);
    b.subject_alt_names = std::move(names);
    return b;
}

// The window, the signature and the template are all settled before the counter moves, so a
// refused request leaves it unchanged. A failure in signing itself comes after the step and still
// uses up a count.
base::Result<IssuedCertificate, CoreError> CertificateAuthority::issue_from_csr(const IssueRequest& request) {
    DRELM_TRY_VOID(check_usable(base::UtcTime::now()));
    // Two outcomes stop issuance here: an error while verifying is passed on as it is, while a
    // check that completes with a mismatch becomes an invalid-signature error.
    const bool verified = DRELM_TRY(verify_csr_signature(request.request()));
    if (!verified) return Err(CoreError::invalid_signature("CSR signature verification failed"));
    const CertificateBuilder b = DRELM_TRY(template_for_request(request));
    serial_counter += 1;
    return sign_issued(b, request.profile);
}

base::Result<IssuedCertificate, CoreError> CertificateAuthority::issue_with_new_key(const SubjectName& subject,
                                                                                    AlgorithmId key_algorithm,
                                                                                    const Validity& validity,
                                                                                    const SubjectAltNames& names) {
    DRELM_TRY_VOID(check_usable(base::UtcTime::now()));
    // Counted before the key is generated, so a failed generation also uses up a number; only a CA
    // outside its validity window leaves the counter alone.
    serial_counter += 1;
    auto key = DRELM_TRY(KeyPair::generate(key_algorithm));
    base::Bytes public_key = DRELM_TRY(key->public_key_der());
    // No decoded key is at hand, so nullopt makes signing_usage decode the public key bytes, which
    // is how an RSA key gains keyEncipherment and an EC key does not.
    CertificateBuilder b =
        issued_template(subject, std::move(public_key), std::nullopt, key_algorithm, validity, CertificateProfile::TlsServer);
    if (!names.empty()) b.subject_alt_names = names;
    auto issued = DRELM_TRY(sign_issued(b, CertificateProfile::TlsServer));
    issued.private_key_pem = DRELM_TRY(key->private_key_pem());
    return issued;
}

CaParams CaParams::root(std::string common_name, AlgorithmId algorithm) {
    CaParams p;
    p.subject = SubjectName(std::move(common_name));
    p.validity = Validity::for_years(20);
    p.kind = CaKind::Root;
    p.algorithm = algorithm;
    return p;
}

CaParams CaParams::intermediate(std::string common_name, AlgorithmId algorithm) {
    // Starts from the root defaults and overrides what differs, so a change to a default in root
    // that is not overridden below reaches intermediates too.
    CaParams p = root(std::move(common_name), algorithm);
    // A fixed number of days, so it falls short of ten calendar years by the leap days in between.
    p.validity = Validity::for_days(3650);
    p.path_len = 0;
    p.kind = CaKind::Intermediate;
    return p;
}

base::Result<CaCreated, CoreError> init_root(CaParams params) {
    // Checked before any key is made, so a wrong kind costs nothing.
    if (params.kind != CaKind::Root) return Err(CoreError::policy_violation("Use init_root only for Root CAs"));
    auto key = DRELM_TRY(KeyPair::generate(params.algorithm));
    base::Bytes public_key = DRELM_TRY(key->public_key_der());
    // The root's metadata id is the whole digest, 32 bytes as 64 hexadecimal digits, unlike the
    // 16-digit id that issued_ca_id gives for a 20-byte key identifier. It has to be computed
    // before public_key is moved into the builder.
    std::string ca_id = base::hex_encode(sha256(public_key));

    // The serial is the fresh random one of the template, as for every other certificate: a
    // re-created root must never repeat an issuer and serial pair.
    CertificateBuilder b(params.subject, std::move(public_key), params.algorithm);
    apply_ca_fields(b, params, std::move(ca_id));
    // Signing with the key whose public half the builder holds makes the certificate self-signed;
    // no separate issuer name is set.
    auto certificate = DRELM_TRY(b.sign_with_key(*key));
    return finish_ca(CaKind::Root, certificate, *key, params.algorithm, 1);
}

base::Result<CaCreated, CoreError> init_intermediate(CaParams params, CertificateAuthority& parent) {
    // Refuses before touching the parent, so its counter stays put.
    if (params.kind == CaKind::Root)
        return Err(CoreError::policy_violation("Use init_intermediate only for Intermediate CAs"));
    auto key = DRELM_TRY(KeyPair::generate(params.algorithm));
    base::Bytes public_key = DRELM_TRY(key->public_key_der());

    CertificateBuilder b(params.subject, std::move(public_key), params.algorithm);
    // Key generation and export have succeeded by now; had they failed, the parent's counter would
    // not have moved.
    parent.serial_counter += 1;
    // A parent whose subject holds no common name cannot name the issuer of what it signs.
    DRELM_TRY(SubjectName::from_x509_name(parent.certificate().subject_der));
    // The parent's subject byte for byte: a re-encoded copy would differ from it whenever the
    // parent's name holds attributes or string types the subject record does not reproduce.
    b.issuer_der = parent.certificate().subject_der;
    b.authority_key_id = parent.key_id();
    // The metadata names the parent as issuer, so its id is passed and not one derived from the
    // new key. CRL and authority information URLs come from params; the parent's crl_url and
    // aia_base_url are not consulted.
    apply_ca_fields(b, params, parent.issued_ca_id());
    auto certificate = DRELM_TRY(b.sign_with_ca(parent.signer()));
    // The authority is built around the new key, not the parent's signer, which was needed only
    // for the signature above.
    return finish_ca(CaKind::Intermediate, certificate, *key, params.algorithm, 0);
}

}  // namespace drelm::core::cert
