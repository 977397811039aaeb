/*
 * Answers the EST requests for the CA certificate, the attribute list and the two kinds of
 * enrolment. The CA certificate is fetched as DER, decoded, encoded again into a certs-only bundle
 * and sent as Base64; a failure on the way becomes a plain-text error reply. Both enrolment
 * handlers run through one shared coroutine, which must authenticate before it hands the body on.
 */
#include "acme/enrol/est_endpoints.hpp"

#include <algorithm>

#include "acme/enrol/ca_certificate_source.hpp"
#include "acme/enrol/est_authentication.hpp"
#include "acme/enrol/est_enrollment.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "core/cms/certs_only_pkcs7.hpp"

namespace drelm::acme::enrol {
namespace {

namespace log = base::log;
using boost::asio::awaitable;
using http::Response;

constexpr std::string_view kTarget = "drelm_acme::est";
constexpr std::string_view kCsrAttrsContentType = "application/csrattrs";

// DER order of SET OF members (X.690 11.6): as octet strings, the shorter padded with zero
// octets at its end.
bool der_set_order(const base::Bytes& a, const base::Bytes& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (a[i] != b[i]) return a[i] < b[i];
    // With equal sizes this picks b and the remainder is empty, so the function returns false, as
    // a strict ordering must for equal elements.
    const base::Bytes& longer = a.size() > b.size() ? a : b;
    const bool rest_zero = std::all_of(longer.begin() + static_cast<std::ptrdiff_t>(common), longer.end(),
                                       [](std::uint8_t byte) { return byte == 0; });
    // Compares addresses to learn whether a is the shorter one. {30} sorts before {30 01}, but
    // {30} and {30 00} count as equal, because padding with zeros makes them the same.
    return !rest_zero && &longer == &b;
}

// Decoding first makes bad DER fail here with its own message; decode and build errors both come
// back as text for the caller's log line.
base::Result<base::Bytes, std::string> ca_certificate_pkcs7(base::ByteView der) {
    auto certificate = core::cert::decode_certificate_der(der);
    if (!certificate) return base::Err("Invalid certificate DER: " + certificate.error().to_string());
    return build_est_certs_only_pkcs7({std::move(certificate).value()});
}

// The headers and body are owned by this coroutine's frame. The context is only a reference, which
// holds because the handlers keep their own copy alive while they co_await this call.
awaitable<Response> enrol(const EnrolContext& context, std::string_view request_log, http::Headers headers,
                          std::string body) {
    // Logged before authentication, so refused requests leave a line too.
    log::debug(kTarget, request_log, {{"body_len", body.size()}});
    auto authenticated = co_await authenticate_est_request(context, headers);
    if (!authenticated) co_return std::move(authenticated).error();
    co_return co_await process_est_enrollment(context, std::move(body));
}

}  // namespace

base::Result<base::Bytes, std::string> build_est_certs_only_pkcs7(const std::vector<core::cert::Certificate>& certificates) {
    if (certificates.empty()) return base::Err(std::string("SignedData DER encode error: no certificates"));
    std::vector<base::Bytes> set;
    set.reserve(certificates.size());
    // Encoding comes before sorting because the order is defined on the encoded bytes, not on the
    // certificates' fields.
    for (const core::cert::Certificate& certificate : certificates) {
        auto der = core::cert::encode_certificate_der(certificate);
        if (!der) return base::Err("SignedData DER encode error: " + der.error().to_string());
        set.push_back(std::move(der).value());
    }
    std::stable_sort(set.begin(), set.end(), der_set_order);
    auto bundle = core::cms::build_certs_only_pkcs7(set);
    if (!bundle) return base::Err("SignedData DER encode error: " + bundle.error().to_string());
    return std::move(bundle).value();
}

Response est_base64_reply(std::string_view content_type, base::ByteView der) {
    Response reply = Response::with_body(200, std::string(content_type), base::base64_encode(der));
    reply.headers.set("Content-Transfer-Encoding", "base64");
    return reply;
}

awaitable<Response> handle_est_cacerts(EnrolContext context) {
    log::debug(kTarget, "EST cacerts request");
    std::optional<base::Bytes> der = co_await fetch_ca_cert_der(context);
    if (!der) {
        log::warn(kTarget, "EST cacerts: no CA certificate available");
        co_return Response::text(503, "No CA certificate available");
    }
    auto pkcs7 = ca_certificate_pkcs7(*der);
    if (!pkcs7) {
        log::error(kTarget, "EST cacerts: failed to build PKCS#7: {}", pkcs7.error());
        co_return Response::text(500, "Failed to encode CA certificate");
    }
    // The size is that of the DER bundle before Base64: 600 bytes would go out as 800 characters.
    log::info(kTarget, "EST cacerts: returning CA certificate ({} bytes DER)", pkcs7->size());
    co_return est_base64_reply(kEstCertsOnlyContentType, *pkcs7);
}

Response handle_est_csrattrs() {
    log::debug(kTarget, "EST csrattrs request");
    // A SEQUENCE tag with length zero; its Base64 is "MAA=".
    static constexpr std::uint8_t kEmptyCsrAttrs[] = {0x30, 0x00};
    return est_base64_reply(kCsrAttrsContentType, kEmptyCsrAttrs);
}

awaitable<Response> handle_est_simpleenroll(EnrolContext context, http::Headers headers, std::string body) {
    co_return co_await enrol(context, "EST simpleenroll request", std::move(headers), std::move(body));
}

// Differs from simpleenroll only in the log line.
awaitable<Response> handle_est_simplereenroll(EnrolContext context, http::Headers headers, std::string body) {
    co_return co_await enrol(context, "EST simplereenroll request", std::move(headers), std::move(body));
}

}  // namespace drelm::acme::enrol
