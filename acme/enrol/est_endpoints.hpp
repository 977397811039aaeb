#pragma once
// The four EST endpoints under "/.well-known/est/" (only the unlabelled paths), and the
// certs-only PKCS#7 in which EST hands out certificates. Log target `drelm_acme::est`.
//
//   GET  cacerts         the CA certificate alone (no chain), no authentication
//                        503 "No CA certificate available" (WARN "EST cacerts: no CA certificate available")
//                        500 "Failed to encode CA certificate" (ERROR "EST cacerts: failed to build PKCS#7: {}")
//                        200 "application/pkcs7-mime; smime-type=certs-only"
//                            (INFO "EST cacerts: returning CA certificate ({} bytes DER)")
//   POST simpleenroll    Basic authentication, then enrolment (est_authentication.hpp, est_enrollment.hpp)
//   POST simplereenroll  exactly as simpleenroll: not bound to an earlier certificate
//   GET  csrattrs        200 "application/csrattrs", the Base64 of 30 00 (an empty CsrAttrs:
//                        no particular attributes asked for), always, without authentication
//
// Successful replies carry the Base64 of their DER on one line, no line break at the end, and
// the header `Content-Transfer-Encoding: base64`; errors are "text/plain; charset=utf-8". The
// handlers keep no state and hold no lock.

#include <utility>  // before any Asio header

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/enrol/enrol_context.hpp"
#include "acme/http/http_message.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::enrol {

inline constexpr std::string_view kEstCertsOnlyContentType = "application/pkcs7-mime; smime-type=certs-only";

// The certs-only SignedData of `certificates` (not empty), each written as its DER, the set in
// the ascending order of those encodings that DER asks of a SET OF (so the bundle does not
// depend on the order given): version 1, no digest algorithms, id-data without content, no CRLs,
// no signers. The layout is the one `/ca.p7c` serves. Error: "SignedData DER encode error: {}".
base::Result<base::Bytes, std::string> build_est_certs_only_pkcs7(const std::vector<core::cert::Certificate>& certificates);

// A 200 EST reply of `content_type` whose body is the Base64 of `der`.
http::Response est_base64_reply(std::string_view content_type, base::ByteView der);

boost::asio::awaitable<http::Response> handle_est_cacerts(EnrolContext context);
http::Response handle_est_csrattrs();
// The context is taken by value (it only refers to the server's state), so a handler's coroutine
// never refers to the caller's copy. `body` is the whole request body as received.
boost::asio::awaitable<http::Response> handle_est_simpleenroll(EnrolContext context, http::Headers headers,
                                                               std::string body);
boost::asio::awaitable<http::Response> handle_est_simplereenroll(EnrolContext context,
                                                                 http::Headers headers, std::string body);

}  // namespace drelm::acme::enrol
