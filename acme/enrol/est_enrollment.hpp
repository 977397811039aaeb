#pragma once
// The core of EST simpleenroll and simplereenroll (RFC 7030 sections 4.2.1 and 4.2.2): the body,
// a Base64 PKCS#10 request, becomes the reply, a Base64 certs-only PKCS#7 holding the issued
// certificate and the CA certificate, or a plain-text refusal. Re-enrolment is the same
// operation: nothing links a request to an earlier certificate.
//
// The steps, in order; the first failure decides ("text/plain; charset=utf-8", log target
// `drelm_acme::est`):
//
//   empty body                           400 "Empty request body"
//   body not UTF-8                       400 "Request body is not valid UTF-8"
//   (Unicode white space trimmed at both ends, nothing inside)
//   not standard padded Base64           400 "Invalid base64 encoding: {}"   DEBUG "EST: base64 decode failed: {}"
//   not a PKCS#10 request (strict DER)   400 "Invalid PKCS#10 CSR: {}"       DEBUG "EST: CSR parse failed: {}"
//   self-signature cannot be checked     400 "CSR signature verification error: {}"      WARN, same text
//   self-signature wrong                 400 "CSR signature verification failed (proof of possession)"
//                                            WARN "EST: CSR signature verification failed"
//   (INFO "EST enrollment: CSR validated", cn=, san_count=)
//   a policy name refused                403 "Domain policy violation: {}"
//                                            WARN "EST: domain policy rejected CSR", domain=, error=
//   no external signer and no cached CA  503 "No CA signer available for EST enrollment"
//                                            WARN "EST: no signer available"
//   issuance failed                      500 "Certificate issuance failed: {}"
//                                            WARN "EST certificate issuance failed", cn=, error=
//   issued PEM not convertible           500 "Certificate encoding error"
//                                            ERROR "EST: failed to convert issued cert to DER: {}"
//   certificate undecodable, PKCS#7      500 "Failed to encode certificate response"
//   not buildable                            ERROR "EST: failed to build PKCS#7 response: {}"
//
// Base64 faults read "Invalid symbol {byte}, offset {index}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {index}." or "Invalid padding". The policy names and the
// issuance are those of enrolment_issuance.hpp: the certificate is stored and can be revoked.
// Success: 200, "application/pkcs7-mime; smime-type=certs-only", `Content-Transfer-Encoding:
// base64`, the Base64 of the PKCS#7 on one line; INFO "EST certificate issued successfully", cn=.

#include <utility>  // before any Asio header

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/enrol/enrol_context.hpp"
#include "acme/http/http_message.hpp"
#include "base/result.hpp"
#include "core/cert/csr.hpp"

namespace drelm::acme::enrol {

struct EstBodyFault {
    enum class Kind { Empty, NotUtf8, Base64, Request };
    Kind kind;
    std::string detail;  // Base64: the decoder's fault; Request: the request decoder's error text
};

// The request an EST body carries, read by the strict DER reader before anything else looks at
// it. Its self-signature is not checked here.
base::Result<core::cert::CertificationRequest, EstBodyFault> read_est_request_body(std::string_view body);

// The whole enrolment: always a reply, never an error.
boost::asio::awaitable<http::Response> process_est_enrollment(const EnrolContext& context, std::string body);

}  // namespace drelm::acme::enrol
