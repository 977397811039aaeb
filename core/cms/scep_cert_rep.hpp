#pragma once
// The CertRep a SCEP server answers a PKIOperation with (RFC 8894): a CMS ContentInfo of type
// signedData, signed by the registration authority's RSA key (sha256WithRSAEncryption), whose
// signed attributes carry the SCEP fields. On SUCCESS the encapsulated content is a certs-only
// SignedData holding the issued certificate, not enveloped; on FAILURE there is no content.
//
// Signed attributes, exactly one value each: contentType, messageDigest (SHA-256 of the content
// octets), messageType "3", pkiStatus, transactionID (the request's), recipientNonce (the
// request's senderNonce), senderNonce (16 fresh random bytes), and failInfo only when given.
// There is no signingTime. Every SET OF is in DER order.

#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/certificate.hpp"
#include "core/cms/scep_attributes.hpp"
#include "core/cms/scep_error.hpp"

namespace drelm::core::cms {

// The signer of every CertRep: its certificate names it (issuerAndSerialNumber) and travels in
// the reply; its RSA key signs.
struct CertRepSigner {
    const cert::Certificate& certificate;
    const algo::KeyPair& key_pair;
};

struct CertRepInput {
    std::string_view transaction_id;      // echoed; must be PrintableString text
    base::ByteView recipient_nonce;       // the request's senderNonce, echoed byte for byte
    PkiStatus status = PkiStatus::Failure;
    std::optional<FailInfo> fail_info;    // written only when given
    std::optional<base::ByteView> issued_certificate;  // required with SUCCESS
    std::optional<base::ByteView> ca_certificate;      // added to the certificates when given and not empty
};

// The DER of the reply. Failures: Crypto "missing issued cert" (SUCCESS without a certificate)
// and the signing error's text; InvalidCms for a certificate that does not decode, a
// transactionID outside PrintableString, and DER failures with a prefix naming the step.
base::Result<base::Bytes, ScepError> build_cert_rep(const CertRepInput& input, const CertRepSigner& signer);

}  // namespace drelm::core::cms
