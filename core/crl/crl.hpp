#pragma once
// X.509 version 2 CRLs (RFC 5280 section 5): checking the parameters, encoding the TBSCertList,
// signing it and framing the result as DER and PEM.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/core_error.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/subject_name.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::crl {

using algo::AlgorithmId;
using algo::CoreError;
using algo::KeyPair;

// RFC 5280 CRLReason values (7 is not used).
enum class CrlReason : std::uint8_t {
    Unspecified = 0,
    KeyCompromise = 1,
    CaCompromise = 2,
    AffiliationChanged = 3,
    Superseded = 4,
    CessationOfOperation = 5,
    CertificateHold = 6,
    RemoveFromCrl = 8,
    PrivilegeWithdrawn = 9,
    AaCompromise = 10,
};

struct CrlEntry {
    base::Bytes serial;  // big-endian magnitude of the revoked certificate's serial
    // The revoked certificate's issuer, when it is not the CRL issuer (indirect CRLs).
    std::optional<cert::SubjectName> certificate_issuer;
    base::UtcTime revocation_date;
    std::optional<base::UtcTime> invalidity_date;
    std::optional<std::uint8_t> reason;  // a CrlReason value
};

struct CrlParams {
    // The number of the CRL this one replaces; the new number must be greater.
    std::optional<std::uint64_t> previous_crl_number;
    // The issuer name. `issuer_der`, when set, is written instead, byte for byte: it should be
    // the CA certificate's subject exactly as that certificate encodes it, which is what relying
    // parties match. `for_authority` sets it.
    cert::SubjectName issuer;
    std::optional<base::Bytes> issuer_der;
    std::vector<CrlEntry> entries;  // written in list order
    // The authorityKeyIdentifier; absent means that of the signing key.
    std::optional<base::Bytes> authority_key_id;
    std::optional<std::string> freshest_crl_url;  // freshestCRL (delta CRL location)
    // The distribution point this CRL is published at, written into issuingDistributionPoint.
    std::optional<std::string> issuing_distribution_point_url;
    std::uint64_t crl_number = 0;
    base::UtcTime this_update;
    std::optional<base::UtcTime> next_update;
    // A further time a caller may carry with the parameters. It is not written: the one
    // identifier once used for it (2.5.29.27) is the delta-CRL indicator, whose value is a base
    // CRL number, and a CRL carrying it would be read as a delta CRL.
    std::optional<base::UtcTime> extension_time;
    bool only_contains_user_certs = false;
    bool only_contains_ca_certs = false;
    bool indirect_crl = false;

    // The same parameters with nextUpdate = now + 604,800 seconds.
    CrlParams with_next_update_in_7_days() &&;
    CrlParams with_next_update_in_7_days() const&;
    // Parameters for a CRL of `authority`: its certificate's subject as the issuer (byte for
    // byte) and its key identifier.
    static CrlParams for_authority(const cert::CertificateAuthority& authority, std::uint64_t crl_number,
                                   base::UtcTime this_update);
};

struct SignedCrl {
    base::Bytes der;
    std::string pem;  // "X509 CRL", LF line ends, none after the END line
    std::uint64_t crl_number = 0;
    std::size_t entry_count = 0;
    base::UtcTime this_update;
    std::optional<base::UtcTime> next_update;
};

// Checks the parameters (CRL number above the previous one, not both onlyContains flags,
// thisUpdate at most 300 seconds ahead of the clock, nextUpdate after thisUpdate, every entry's
// reason a CRLReason value: 0 to 10 but 7), then encodes, signs with `key` and frames the CRL.
base::Result<SignedCrl, CoreError> build_crl(CrlParams params, const KeyPair& key);
// The same, signed through the CA's signer, with the CA's certificate subject as the issuer and
// its key identifier as authorityKeyIdentifier.
base::Result<SignedCrl, CoreError> build_crl(CrlParams params, const cert::CertificateAuthority& authority);

// X.509 Time of a CRL field: UTCTime up to 2049, GeneralizedTime from 2050, whole seconds.
void crl_time(der::Writer& w, base::UtcTime time);
base::Bytes crl_time(base::UtcTime time);
// The DER of the X.509 Name of a subject record.
base::Result<base::Bytes, CoreError> encode_name_der(const cert::SubjectName& name);
// The signature AlgorithmIdentifier of CRLs: NULL parameters for RSA PKCS#1 v1.5, the PSS
// parameters for RSASSA-PSS, absent otherwise.
base::Result<base::Bytes, CoreError> crl_signature_algorithm(AlgorithmId algorithm);
// CertificateList { tbsCertList, signatureAlgorithm, signatureValue }.
base::Result<base::Bytes, CoreError> encode_certificate_list(base::ByteView tbs_der, base::ByteView signature,
                                                             AlgorithmId algorithm);
// Base64 in 64-character lines joined by line feeds, without a final one.
std::string pem_body_lines(base::ByteView der);
// Appends a DER definite length.
void push_der_length(base::Bytes& out, std::size_t length);

}  // namespace drelm::core::crl
