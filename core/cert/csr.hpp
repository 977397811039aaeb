#pragma once
// PKCS#10 certificate requests (RFC 2986): strict decoding, the names a request asks for, its
// self-signature, and building the requests the system sends to another CA.

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/core_error.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/subject_alt_names.hpp"
#include "core/cert/subject_name.hpp"
#include "core/cert/x509_types.hpp"

namespace drelm::core::cert {

using algo::AlgorithmId;
using algo::CoreError;
using algo::KeyPair;

struct Attribute {
    der::Oid type;
    std::vector<AnyValue> values;  // in DER order
    bool operator==(const Attribute&) const = default;
};

// CertificationRequestInfo. The version is always 0 and therefore not held.
struct CertReqInfo {
    DistinguishedName subject;
    SubjectPublicKeyInfo public_key_info;
    std::vector<Attribute> attributes;  // in DER order, uninterpreted
    bool operator==(const CertReqInfo&) const = default;
};

// A decoded request. It owns copies of everything it holds, the DER it came from included.
struct CertificationRequest {
    CertReqInfo info;
    AlgorithmIdentifier signature_algorithm;
    BitStringValue signature;
    base::Bytes der;

    // Strict DER decoding. Every SET OF (RDN members, attributes, attribute values) must be in
    // DER order, as the client signed it; equal members are refused. Every value of a known
    // universal type, wherever it stands, is checked by the strict reader, and the subject's
    // naming attributes (see `holds_text`) must be well-formed strings. The extensionRequest
    // attribute and Microsoft's attribute of the same syntax (1.3.6.1.4.1.311.2.1.14) each hold
    // one well-formed Extensions value whose subjectAltName (if any) is GeneralNames decoded in
    // full, with every dNSName above the host-name floor; a request carrying both with different
    // values is refused. So the names a request asks for are read the same way everywhere. Every
    // failure is `CoreError::InvalidCsr` "{description} at DER byte {offset}".
    static base::Result<CertificationRequest, CoreError> from_der(base::ByteView der);

    // The signature algorithm identifier as dotted text.
    std::string signature_algorithm_oid() const { return signature_algorithm.oid.to_string(); }
    // The request info re-encoded from the decoded record (what the signature covers).
    base::Result<base::Bytes, der::DerError> encode_info() const;
    // The requested extensions, from extensionRequest or the Microsoft attribute (empty when the
    // request asks for none).
    std::vector<Extension> requested_extensions() const;
    // The names of the requested subjectAltName extension (empty lists when there is none).
    SubjectAltNames requested_subject_alt_names() const;
};

// The text of the first commonName of a subject (in RDN order, then member order), decoded by
// its string type; the empty text when there is none. Never fails.
std::string subject_common_name(const DistinguishedName& subject);

// Every dNSName of the request's subjectAltName, in request order, duplicates kept. The request
// is decoded strictly; bytes that are not a valid request give the empty list.
std::vector<std::string> csr_san_dns_names(base::ByteView csr_der);
std::vector<std::string> csr_san_dns_names(const CertificationRequest& request);

// ---- self-signature ----

// True when the request's signature verifies under the public key it carries, false when it
// does not, an error when it cannot be evaluated (unsupported algorithm, malformed key sizes,
// RSASSA-PSS parameters that cannot be used) or proves nothing about the key to be certified: a
// key labelled as another kind than the signature's (InvalidCsr), or on a curve the system does
// not sign on (UnsupportedAlgorithm "Unknown EC curve OID: {dotted}").
base::Result<bool, CoreError> verify_csr_signature(const CertificationRequest& request);

// The two halves of a composite signature over the same message: ML-DSA with an empty context
// and ECDSA over P-256 or P-384; true only when both verify.
base::Result<bool, CoreError> verify_composite_signature(AlgorithmId algorithm, base::ByteView public_key,
                                                         base::ByteView message, base::ByteView signature);

// ---- building ----

struct CsrParams {
    SubjectName subject;
    std::vector<std::string> dns_names = {};
    std::vector<std::string> ip_addresses = {};  // as text; texts that are no address are left out
    std::optional<std::string> challenge_password = {};
    std::optional<std::string> unstructured_name = {};  // ASCII only
    std::optional<std::string> unstructured_address = {};
};

// The DER of a request for `params`, self-signed with `key`.
base::Result<base::Bytes, CoreError> build_csr_der(const CsrParams& params, const KeyPair& key);
// "-----BEGIN CERTIFICATE REQUEST-----", 64-character Base64 lines and the END line, each line
// ended by CR LF.
std::string csr_der_to_pem(base::ByteView der);
// DER length octets for lengths up to 65,535: one byte below 128, else 81 xx, else 82 xx xx.
base::Bytes der_length_bytes(std::size_t length);

}  // namespace drelm::core::cert
