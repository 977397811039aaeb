/*
 * Turns a Base64 certificate request into a Base64 certs-only PKCS#7 reply. One function reads the
 * body and reports faults as data; a coroutine then runs the possession check, the domain policy,
 * the issuance and the encoding in that order, and the first stage that fails ends the request
 * with its own reply. Small helpers map failures to status, text and log line. No signer is asked
 * for anything until the possession and policy checks have passed.
 */
#include "acme/enrol/est_enrollment.hpp"

#include <vector>

#include "acme/engine/jws_request.hpp"
#include "acme/engine/unicode_text.hpp"
#include "acme/enrol/ca_certificate_source.hpp"
#include "acme/enrol/enrolment_issuance.hpp"
#include "acme/enrol/est_endpoints.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::enrol {
namespace {

namespace log = base::log;
using boost::asio::awaitable;
using core::cert::CertificationRequest;
using http::Response;

constexpr std::string_view kTarget = "drelm_acme::est";

Response body_fault_reply(const EstBodyFault& fault) {
    switch (fault.kind) {
    case EstBodyFault::Kind::Empty: return Response::text(400, "Empty request body");
    case EstBodyFault::Kind::NotUtf8: return Response::text(400, "Request body is not valid UTF-8");
    case EstBodyFault::Kind::Base64:
        log::debug(kTarget, "EST: base64 decode failed: {}", fault.detail);
        return Response::text(400, "Invalid base64 encoding: " + fault.detail);
    // Leaves the switch instead of returning, so the parse failure is handled below. A new kind
    // added without its own case would also end up there and be reported as a bad CSR.
    case EstBodyFault::Kind::Request: break;
    }
    log::debug(kTarget, "EST: CSR parse failed: {}", fault.detail);
    return Response::text(400, "Invalid PKCS#10 CSR: " + fault.detail);
}

// The proof of possession: nothing when the request's signature verifies under its own key.
std::optional<Response> possession_refusal(const CertificationRequest& csr) {
    auto verified = core::cert::verify_csr_signature(csr);
    // The result has two levels: an error means the check could not be carried out, while a false
    // value means it was carried out and the signature is wrong.
    if (!verified) {
        const std::string error = verified.error().to_string();
        log::warn(kTarget, "EST: CSR signature verification error: {}", error);
        return Response::text(400, "CSR signature verification error: " + error);
    }
    if (!*verified) {
        log::warn(kTarget, "EST: CSR signature verification failed");
        return Response::text(400, "CSR signature verification failed (proof of possession)");
    }
    return std::nullopt;
}

// The common name goes to the log only. A missing signer is told apart from the other kinds
// because it gets 503 rather than 500.
Response issuance_refusal(const EnrolmentError& error, const std::string& cn) {
    if (error.kind == EnrolmentError::Kind::NoSigner) {
        log::warn(kTarget, "EST: no signer available");
        return Response::text(503, "No CA signer available for EST enrollment");
    }
    log::warn(kTarget, "EST certificate issuance failed", {{"cn", cn}, {"error", error.detail}});
    return Response::text(500, "Certificate issuance failed: " + error.detail);
}

// The reason is kept to the log and the client gets a fixed text. Also used when the issued
// certificate cannot be decoded.
Response pkcs7_refusal(const std::string& error) {
    log::error(kTarget, "EST: failed to build PKCS#7 response: {}", error);
    return Response::text(500, "Failed to encode certificate response");
}

}  // namespace

base::Result<CertificationRequest, EstBodyFault> read_est_request_body(std::string_view body) {
    if (body.empty()) return base::Err(EstBodyFault{EstBodyFault::Kind::Empty, {}});
    if (!base::is_valid_utf8(body)) return base::Err(EstBodyFault{EstBodyFault::Kind::NotUtf8, {}});
    // The result is a view into the body, with no copy. A body of white space alone passes the
    // empty test above, becomes an empty text here and is refused later as a request, not as an
    // empty body.
    const std::string_view text = engine::trim_unicode_white_space(body);
    auto der = base::base64_decode(text);
    // Offsets count from the first character after trimming: for "\n-_8=" the fault is at offset
    // 0, not 1.
    if (!der) return base::Err(EstBodyFault{EstBodyFault::Kind::Base64, engine::describe_base64_fault(text, der.error())});
    auto csr = CertificationRequest::from_der(*der);
    if (!csr) return base::Err(EstBodyFault{EstBodyFault::Kind::Request, csr.error().to_string()});
    return std::move(csr).value();
}

// The body is taken by value so that it lives in the coroutine frame; the context is a reference
// and must outlive the whole operation.
awaitable<Response> process_est_enrollment(const EnrolContext& context, std::string body) {
    auto read = read_est_request_body(body);
    if (!read) co_return body_fault_reply(read.error());
    const CertificationRequest& csr = *read;
    if (auto refused = possession_refusal(csr)) co_return std::move(*refused);

    const std::string cn = core::cert::subject_common_name(csr.info.subject);
    const std::size_t san_count = core::cert::csr_san_dns_names(csr).size();
    log::info(kTarget, "EST enrollment: CSR validated", {{"cn", cn}, {"san_count", san_count}});

    if (auto refusal = check_enrolment_policy(context.engine.domain_policy, csr)) {
        const std::string error = refusal->error.to_string();
        log::warn(kTarget, "EST: domain policy rejected CSR", {{"domain", refusal->name}, {"error", error}});
        co_return Response::text(403, "Domain policy violation: " + error);
    }

    auto issued = co_await issue_enrolment(context, csr, "est");
    if (!issued) co_return issuance_refusal(issued.error(), cn);

    auto der = pem_to_der(issued->certificate_pem);
    if (!der) {
        log::error(kTarget, "EST: failed to convert issued cert to DER: {}", der.error());
        co_return Response::text(500, "Certificate encoding error");
    }
    auto certificate = core::cert::decode_certificate_der(*der);
    if (!certificate) co_return pkcs7_refusal("Invalid issued certificate DER: " + certificate.error().to_string());
    std::vector<core::cert::Certificate> certificates{std::move(certificate).value()};
    std::optional<base::Bytes> ca_der = co_await fetch_ca_cert_der(context);
    // The CA certificate is optional. When it is absent or does not decode, the bundle holds the
    // issued certificate alone and the reply is still 200.
    if (ca_der) {
        if (auto ca_certificate = core::cert::decode_certificate_der(*ca_der))
            certificates.push_back(std::move(ca_certificate).value());
    }
    auto pkcs7 = build_est_certs_only_pkcs7(certificates);
    if (!pkcs7) co_return pkcs7_refusal(pkcs7.error());

    log::info(kTarget, "EST certificate issued successfully", {{"cn", cn}});
    co_return est_base64_reply(kEstCertsOnlyContentType, *pkcs7);
}

}  // namespace drelm::acme::enrol
