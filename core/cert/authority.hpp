#pragma once
// The certificate authority: a loaded CA certificate with its signer, issuance from requests and
// with new keys, and the creation of the root and intermediate tiers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/core_error.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/builder.hpp"
#include "core/cert/ca_signer.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/csr.hpp"
#include "core/cert/extensions.hpp"
#include "core/cert/subject_alt_names.hpp"
#include "core/cert/subject_name.hpp"
#include "core/cert/validity.hpp"

namespace drelm::core::cert {

enum class CaKind : std::uint8_t { Root = 0, Intermediate = 1 };

// What an issued certificate is for: its key usages and extended key usages.
enum class CertificateProfile : std::uint8_t {
    // keyEncipherment is asserted for rsaEncryption keys only.
    TlsServer,        // digitalSignature, keyEncipherment; serverAuth
    TlsClient,        // digitalSignature; clientAuth
    TlsServerClient,  // digitalSignature, keyEncipherment; serverAuth, clientAuth
    CodeSigning,      // digitalSignature; codeSigning
    Email,            // digitalSignature, keyEncipherment; emailProtection
    OcspResponder,    // digitalSignature; OCSPSigning
    SubordinateCa,    // digitalSignature, keyCertSign, cRLSign; cA TRUE with path length 0
    Custom,           // no usages of its own
};
// "TlsServer", "TlsClient", ...
std::string_view profile_name(CertificateProfile profile);

struct IssueRequest {
    CertificationRequest csr;
    // When set, replace the names and the subject the request asks for.
    std::optional<SubjectAltNames> subject_alt_names;
    std::optional<SubjectName> subject;
    Validity validity;
    CertificateProfile profile = CertificateProfile::TlsServer;
    // A request held by the caller, issued for in place of `csr` (then left empty) when set: the
    // caller keeps it alive across the issuance, and saves copying it.
    const CertificationRequest* borrowed_csr = nullptr;

    // The request issued for: `*borrowed_csr` when set, else `csr`.
    const CertificationRequest& request() const { return borrowed_csr != nullptr ? *borrowed_csr : csr; }
};

struct IssuedCertificate {
    Certificate certificate;
    base::Bytes der;
    std::string pem;
    std::string serial_hex;           // lower-case hexadecimal, 40 digits for a 20-byte serial
    std::string subject_common_name;
    std::string issuer;               // the issuer name as text
    Validity validity;
    CertificateProfile profile = CertificateProfile::TlsServer;
    // The private key made with the certificate (issue_with_new_key only).
    std::optional<base::SecretString> private_key_pem;
};

class CertificateAuthority {
public:
    // A CA from its certificate and its private key in the form KeyPair::private_key_der gives.
    // Fails only when the certificate does not decode (`CoreError::Decoding`); whether the key
    // belongs to the certificate is not checked.
    static base::Result<CertificateAuthority, CoreError> create(CaKind kind, base::Bytes certificate_der,
                                                                base::SecretBytes private_key_der,
                                                                AlgorithmId algorithm, std::uint64_t serial_counter);
    // A CA whose key is held by an external signing back end.
    static base::Result<CertificateAuthority, CoreError> with_signer(CaKind kind, base::Bytes certificate_der,
                                                                     CaSigner signer, std::uint64_t serial_counter);

    CertificateAuthority(CertificateAuthority&&) noexcept = default;
    CertificateAuthority& operator=(CertificateAuthority&&) noexcept = default;

    CaKind kind() const { return kind_; }
    AlgorithmId algorithm() const { return signer_.algorithm(); }
    const Certificate& certificate() const { return certificate_; }
    const base::Bytes& certificate_der() const { return certificate_.der; }
    const std::string& certificate_pem() const { return certificate_pem_; }
    // The key identifier named by everything this CA signs: the first 20 bytes of SHA-256 over
    // the certificate's subjectPublicKey bits, or the certificate's own subjectKeyIdentifier
    // where one made another way is present (a CA certificate signed elsewhere).
    const base::Bytes& key_id() const { return key_id_; }
    const CaSigner& signer() const { return signer_; }
    // The CA's KeyPair, rebuilt from the stored private key; an external signer has none.
    base::Result<std::unique_ptr<KeyPair>, CoreError> key_pair() const { return signer_.key_pair(); }

    // Written into issued certificates when set: one CRL distribution point, and authority
    // information access "{base}/ocsp" (OCSP) and "{base}/ca.crt" (CA issuers).
    std::optional<std::string> crl_url;
    std::optional<std::string> aia_base_url;
    // Counts issuances; every issuance advances it by one.
    std::uint64_t serial_counter = 0;

    // Issues a certificate for a request: refuses a CA certificate that is expired or not yet
    // valid and a request whose self-signature does not verify ("CSR signature verification
    // failed"); subject and names come from the overrides when given, else from the request;
    // the serial is fresh and random.
    base::Result<IssuedCertificate, CoreError> issue_from_csr(const IssueRequest& request);
    // The template issue_from_csr signs for a request: subject and names from the overrides when
    // given, else from the request (a request naming neither is `CoreError::InvalidCsr`), a fresh
    // serial, this CA as issuer. It checks nothing else: the request's signature is not verified
    // and the counter does not move.
    base::Result<CertificateBuilder, CoreError> template_for_request(const IssueRequest& request) const;
    // Generates a key of `algorithm` (the FIPS policy applies) and issues a TLS server
    // certificate for it; the new private key PEM comes with the result.
    base::Result<IssuedCertificate, CoreError> issue_with_new_key(const SubjectName& subject, AlgorithmId algorithm,
                                                                  const Validity& validity,
                                                                  const SubjectAltNames& names);

    // The issuer-metadata CA id this CA writes into what it signs: the hexadecimal of the first
    // eight bytes of its key identifier.
    std::string issued_ca_id() const;

    // Fails when `now` lies outside the CA certificate's validity window.
    base::Result<void, CoreError> check_usable(base::UtcTime now) const;

private:
    CertificateAuthority(CaKind kind, Certificate certificate, CaSigner signer, std::uint64_t serial_counter);

    // A template for a certificate this CA issues, with its issuer fields filled in.
    // `public_key_info`, when given, is `public_key` decoded.
    CertificateBuilder issued_template(SubjectName subject, base::Bytes public_key,
                                       std::optional<SubjectPublicKeyInfo> public_key_info, AlgorithmId key_algorithm,
                                       const Validity& validity, CertificateProfile profile) const;
    base::Result<IssuedCertificate, CoreError> sign_issued(const CertificateBuilder& builder,
                                                           CertificateProfile profile);

    CaKind kind_;
    Certificate certificate_;
    std::string certificate_pem_;
    base::Bytes key_id_;
    // What every issuance writes, worked out once from the certificate.
    std::string issued_ca_id_;
    std::string issuer_text_;
    CaSigner signer_;
    // What every template of this CA shares; null when it could not be made.
    std::shared_ptr<const IssuerParts> issuer_parts_;
};

// ---- creating a CA hierarchy ----

struct CaParams {
    SubjectName subject;
    std::vector<std::string> crl_urls;
    std::vector<std::string> ocsp_urls;
    std::vector<std::string> ca_issuer_urls;
    std::optional<CertificatePolicies> policies;  // absent: the default policy
    std::optional<std::vector<der::Oid>> extended_key_usage;
    Validity validity;
    std::optional<std::uint8_t> path_len;
    CaKind kind = CaKind::Root;
    AlgorithmId algorithm = AlgorithmId::EcdsaP384;

    // 20 calendar years, no path length.
    static CaParams root(std::string common_name, AlgorithmId algorithm);
    // 3650 days, path length 0.
    static CaParams intermediate(std::string common_name, AlgorithmId algorithm);
};

struct CaCreated {
    CertificateAuthority authority;
    std::string certificate_pem;
    base::Bytes certificate_der;
    base::SecretString private_key_pem;
};

// A new key pair and a self-signed root certificate for it. The authority starts with serial
// counter 1.
base::Result<CaCreated, CoreError> init_root(CaParams params);
// A new key pair and a CA certificate for it signed by `parent`, whose serial counter advances
// by one (also when a later step fails). A parent whose subject has no common name is refused
// ("No CN in subject"). The authority starts with serial counter 0.
base::Result<CaCreated, CoreError> init_intermediate(CaParams params, CertificateAuthority& parent);

}  // namespace drelm::core::cert
