#pragma once
// The requester's side of SCEP (RFC 8894), as an external signer speaks it to a CA's SCEP
// service: the capability list, the CA certificates of GetCACert, the PKCSReq and CertPoll
// messages, and the checked reading of the CertRep that answers them.
//
// A request message is a SignedData, signed by the requester's own transient RSA key under a
// self-signed certificate, whose content is an EnvelopedData of the payload (the PKCS#10 request,
// or IssuerAndSubject for a poll) encrypted to the CA's registration authority (RA) encryption
// certificate, else to the CA certificate. Signed attributes: messageType, transactionID,
// senderNonce (16 fresh random bytes each message), with contentType, messageDigest and
// signingTime.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/cms/scep_attributes.hpp"
#include "core/cms/scep_error.hpp"

namespace drelm::core::cms {

// ---- capabilities ----

// The body of GetCACaps: split at each line feed, every piece trimmed of white space, empty
// pieces dropped.
std::vector<std::string> parse_capabilities(std::string_view body);

enum class ScepCipher { Aes128Cbc, DesEde3Cbc };
enum class ScepDigest { Sha256, Sha1 };
struct ScepAlgorithms {
    ScepCipher cipher = ScepCipher::DesEde3Cbc;
    ScepDigest digest = ScepDigest::Sha1;
    bool operator==(const ScepAlgorithms&) const = default;
};
// The strongest the CA lists (names compared without letter case): AES-128-CBC for "AES" or
// "SCEPStandard", else triple DES (single DES is never used); SHA-256 for "SHA-256" or
// "SCEPStandard", else SHA-1, which every SCEP CA accepts.
ScepAlgorithms choose_algorithms(const std::vector<std::string>& capabilities);
// "AES-128-CBC" / "DES-EDE3-CBC", "SHA-256" / "SHA-1": for logs.
std::string_view cipher_name(ScepCipher cipher);
std::string_view digest_name(ScepDigest digest);

// ---- CA certificates ----

struct ScepCaCertificates {
    base::Bytes ca;                            // the CA certificate's DER
    std::vector<base::Bytes> others;           // the bundle's other certificates (RA ones), in order
    base::Bytes encryption;                    // where requests are enveloped to: an RA, else the CA
    std::string ca_subject;                    // the CA's subject, one line (RFC 2253)
};
// One DER certificate (application/x-x509-ca-cert): it must parse as a certificate.
base::Result<ScepCaCertificates, std::string> read_ca_certificate(base::ByteView body);
// A certs-only SignedData (application/x-x509-ca-ra-cert). The CA is the certificate with
// basicConstraints cA TRUE that issued the others, wherever it stands in the bundle (a single
// certificate is the CA); the encryption certificate is the first other one whose key usage
// allows key encipherment, else the first other one, else the CA.
base::Result<ScepCaCertificates, std::string> read_ca_ra_bundle(base::ByteView body);

// ---- the requester's transient identity ----

// An RSA-2048 key and a self-signed certificate for it, made fresh and held in memory only.
class ScepRequester {
public:
    static base::Result<std::shared_ptr<const ScepRequester>, ScepError> generate();
    ~ScepRequester();
    ScepRequester(const ScepRequester&) = delete;
    ScepRequester& operator=(const ScepRequester&) = delete;

    const base::Bytes& certificate_der() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit ScepRequester(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// ---- request messages ----

enum class ScepRequestType { PKCSReq = 19, CertPoll = 20 };

struct ScepRequestMessage {
    base::Bytes der;
    std::string transaction_id;
    base::Bytes sender_nonce;
};

// A PKCSReq (messageType 19) for `request_der` with a random transactionID (32 hexadecimal
// digits). Failures: InvalidCms for a request that is not a PKCS#10 request or a recipient that
// is not a certificate; Crypto for a failed encryption, signature or random generator.
base::Result<ScepRequestMessage, ScepError> build_pkcs_req(base::ByteView request_der, const ScepRequester& requester,
                                                           base::ByteView recipient_der, ScepAlgorithms algorithms);
// A CertPoll (messageType 20) asking after the request of `transaction_id`: IssuerAndSubject
// (the CA's subject, the request's subject), with a fresh senderNonce.
base::Result<ScepRequestMessage, ScepError> build_cert_poll(base::ByteView request_der, const ScepRequester& requester,
                                                            const ScepCaCertificates& ca, ScepAlgorithms algorithms,
                                                            std::string_view transaction_id);

// ---- the reply ----

struct CertRepExpectation {
    const ScepCaCertificates* ca = nullptr;  // the signer must be one of these certificates
    std::string_view transaction_id;          // echoed by the reply
    base::ByteView sender_nonce;              // returned as the reply's recipientNonce
};

struct CertRepReply {
    std::string pki_status;                   // "0", "2" or "3"
    std::optional<std::string> fail_info;     // on FAILURE, when present
    std::string transaction_id;
    std::vector<base::Bytes> certificates;    // on SUCCESS: the decrypted certs-only bundle's
};

// Reads and checks a CertRep. Failures, all InvalidCms, in the order checked: a ContentInfo that
// does not decode ("CMS decoding failed: {reason}"); "PKIOperation response is not SignedData";
// "no SignerInfo in response"; "no signed attributes in SignerInfo"; "CertRep signature does not
// verify under the CA's certificates: {reason}"; "CertRep messageType is {text}, not 3";
// "CertRep transactionID does not match the request"; "CertRep recipientNonce does not match the
// request's senderNonce"; "missing pkiStatus attribute" (a pkiStatus that is no PrintableString
// or UTF8String counts as missing); "unknown pkiStatus: {text}"; on SUCCESS "SUCCESS response
// contains no certificate data" and "cannot decrypt the SUCCESS envelope: {reason}".
base::Result<CertRepReply, ScepError> read_cert_rep(base::ByteView body, const CertRepExpectation& expected,
                                                    const ScepRequester& requester);

}  // namespace drelm::core::cms
