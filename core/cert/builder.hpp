#pragma once
// The certificate template and its signing: with a bare key pair (self-signed, or an issuer name
// given), or through a CA's signer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/core_error.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/ca_signer.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/extensions.hpp"
#include "core/cert/subject_alt_names.hpp"
#include "core/cert/subject_name.hpp"
#include "core/cert/validity.hpp"

namespace drelm::core::cert {

using algo::AlgorithmId;
using algo::CoreError;
using algo::KeyPair;

// What is the same in everything one CA signs, worked out once by the CA: its name (the DER and
// its decoding), the authorityKeyIdentifier value for its key identifier, the signature
// AlgorithmIdentifier (DER and decoded) of its signer, and the issuer-metadata record it writes
// with that record's JSON around the time of issue. A template uses a part only where it
// matches the template's own fields (`issuer_der`, `authority_key_id`, the signer's algorithm,
// `issuer_metadata` but for its time), so a template whose fields were changed signs what the
// fields say. Immutable once made: one
// instance may be shared by templates on any thread.
struct IssuerParts {
    base::Bytes name_der;
    DistinguishedName name;
    base::Bytes key_id;
    base::Bytes authority_key_id_value;  // the extnValue naming `key_id`
    AlgorithmId signature_algorithm;
    base::Bytes signature_id_der;
    AlgorithmIdentifier signature_id;
    IssuerMetadata metadata;  // IssuerMetadata::create(ca_id), the time left empty
    IssuerMetadata::JsonAround metadata_json;

    // Fails with `CoreError::Encoding` when the algorithm's identifier cannot be written.
    static base::Result<std::shared_ptr<const IssuerParts>, CoreError> make(base::Bytes name_der,
                                                                           DistinguishedName name,
                                                                           base::Bytes key_id,
                                                                           AlgorithmId signature_algorithm,
                                                                           std::string ca_id);
};

// A certificate template. Every extension field is optional and written only when set.
struct CertificateBuilder {
    base::Bytes serial;  // big-endian magnitude
    SubjectName subject;
    // A pre-encoded subject Name, used in place of `subject` when set.
    std::optional<base::Bytes> subject_der;
    base::Bytes public_key;  // SubjectPublicKeyInfo DER, or the raw ML-DSA / SLH-DSA key
    AlgorithmId algorithm;   // the algorithm of `public_key`
    // `public_key` decoded, when the caller holds it decoded already (a request's key): the
    // template then does not decode it again. It must be the decoding of `public_key`.
    std::optional<SubjectPublicKeyInfo> public_key_info;
    // The issuer; neither set means self-signed (issuer = subject). `issuer_der`, a
    // pre-encoded Name, wins over `issuer`.
    std::optional<SubjectName> issuer;
    std::optional<base::Bytes> issuer_der;
    Validity validity;

    std::optional<KeyUsage> key_usage;  // an empty set writes nothing
    std::optional<BasicConstraints> basic_constraints;
    bool include_subject_key_id = true;
    bool include_authority_key_id = true;
    // The authority key identifier; absent means that of the certificate's own key.
    std::optional<base::Bytes> authority_key_id;
    std::optional<SubjectAltNames> subject_alt_names;
    std::optional<SubjectAltNames> issuer_alt_names;
    std::vector<std::string> crl_distribution_urls;  // one distribution point per URL
    std::vector<std::string> freshest_crl_urls;
    std::optional<AuthorityInfoAccess> authority_info_access;
    std::vector<AccessDescription> subject_info_access;
    std::optional<CertificatePolicies> certificate_policies;
    std::optional<std::vector<der::Oid>> extended_key_usage;
    std::optional<IssuerMetadata> issuer_metadata;
    std::vector<PolicyMapping> policy_mappings;
    std::optional<NameConstraints> name_constraints;
    std::optional<PolicyConstraints> policy_constraints;
    std::optional<std::uint32_t> inhibit_any_policy;
    bool no_rev_avail = false;
    // The signing CA's fixed parts, when the CA made the template (see IssuerParts): what they
    // hold is not encoded or decoded again. Unset, everything is worked out from the fields.
    std::shared_ptr<const IssuerParts> issuer_parts;

    // A fresh serial from generate_serial_number, Validity::for_years(1), no extensions, the
    // key identifier switches on.
    CertificateBuilder(SubjectName subject, base::Bytes public_key, AlgorithmId algorithm);
    // The same with `validity` in place of one year from now.
    CertificateBuilder(SubjectName subject, base::Bytes public_key, AlgorithmId algorithm, Validity validity);

    // Signs the template with `key` (whose own algorithm chooses the signature algorithm).
    // Refuses a validity whose notBefore is not before notAfter.
    base::Result<Certificate, CoreError> sign_with_key(const KeyPair& key) const;
    // The same through a CA's signer.
    base::Result<Certificate, CoreError> sign_with_ca(const CaSigner& signer) const;
    // sign_with_key, then the DER with the serial as hexadecimal and "CN=" and the common name.
    struct Summary;
    base::Result<Summary, CoreError> sign_to_summary(const KeyPair& key) const;

    // The TBSCertificate DER as sign_with_key signs it, for a signature of `signature_algorithm`.
    base::Result<base::Bytes, CoreError> tbs_certificate_der(AlgorithmId signature_algorithm) const;
};

struct CertificateBuilder::Summary {
    base::Bytes der;
    std::string serial_hex;
    std::string subject;
};
using CertificateSummary = CertificateBuilder::Summary;

// The extensions of a template, in the order basicConstraints, keyUsage, extKeyUsage,
// subjectKeyIdentifier, authorityKeyIdentifier, subjectAltName, issuerAltName,
// cRLDistributionPoints, freshestCRL, authorityInfoAccess, subjectInfoAccess,
// certificatePolicies, issuer metadata, policyMappings, nameConstraints, policyConstraints,
// inhibitAnyPolicy, noRevAvail. Critical: basicConstraints exactly when cA is TRUE, keyUsage
// always, subjectAltName when the subject is empty, and policyMappings, nameConstraints,
// policyConstraints, inhibitAnyPolicy and noRevAvail always. Failures are `CoreError::Encoding`.
base::Result<std::vector<Extension>, CoreError> encode_extensions(const CertificateBuilder& builder,
                                                                  base::ByteView subject_public_key_bits);

// The SubjectPublicKeyInfo DER of public key bytes: bytes that decode as one are kept as they
// are; raw ML-DSA, SLH-DSA and composite keys are wrapped under the algorithm's identifier;
// anything else is `CoreError::Decoding` "SPKI decode: {}".
base::Result<base::Bytes, CoreError> build_spki(base::ByteView public_key, AlgorithmId algorithm);

// The signature AlgorithmIdentifier DER written into certificates and requests: parameters
// absent except for RSASSA-PSS.
base::Result<base::Bytes, CoreError> certificate_signature_algorithm(AlgorithmId algorithm);

// The extended key usage list of TLS servers: id-kp-serverAuth alone.
std::vector<der::Oid> server_auth_eku();

// Wraps signature bytes as a BIT STRING with no unused bits and assembles
// SEQUENCE { tbs, algorithm, signature }.
base::Result<base::Bytes, CoreError> assemble_signed(base::ByteView tbs_der, base::ByteView algorithm_der,
                                                     base::ByteView signature);

}  // namespace drelm::core::cert
