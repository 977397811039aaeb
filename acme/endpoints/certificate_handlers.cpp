/*
 * Serves certificate downloads and revocations. Both handlers issue a nonce first, so that
 * failures can carry it too. A download runs the account front, has the engine check the owner and
 * joins the two PEM parts into one body. A revocation passes the raw request to the engine, which
 * authenticates it, and logs the outcome.
 */
#include "acme/endpoints/certificate_handlers.hpp"

#include "acme/endpoints/acme_post.hpp"
#include "acme/endpoints/acme_reply.hpp"
#include "acme/engine/owned_resources.hpp"
#include "acme/engine/revocation.hpp"
#include "base/log.hpp"

namespace drelm::acme::endpoints {
namespace {

constexpr std::string_view kTarget = "drelm_acme::server::handlers";

// Returns a view into text, so it is valid only as long as the caller's string; text that is all
// whitespace gives an empty view.
std::string_view without_trailing_space(std::string_view text) {
    const std::size_t last = text.find_last_not_of(" \t\r\n\v\f");
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

}  // namespace

// Ends each part with exactly one newline, whatever it ended with before: "A\n\n" and "B" give
// "A\nB\n". Without the newline between them, the END line of one certificate and the BEGIN line
// of the next would run together.
std::string pem_chain_body(std::string_view certificate_pem, std::string_view chain_pem) {
    std::string body(without_trailing_space(certificate_pem));
    body += '\n';
    body += without_trailing_space(chain_pem);
    body += '\n';
    return body;
}

boost::asio::awaitable<http::Response> get_certificate(EndpointState& state, std::string id,
                                                       const http::Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    auto front = co_await accept_account_request(state, request, nonce);
    if (!front) co_return std::move(front).error();
    auto bundle = co_await engine::read_owned_certificate(state.engine, id, front->account);
    if (!bundle) co_return acme_error_response(bundle.error(), nonce);
    http::Response reply = http::Response::with_body(200, "application/pem-certificate-chain",
                                                     pem_chain_body(bundle->certificate_pem, bundle->chain_pem));
    reply.headers.set("Replay-Nonce", nonce);
    reply.headers.set("link", "<" + state.engine.settings.external_url + "/ca.cer>;rel=\"up\"");
    co_return reply;
}

boost::asio::awaitable<http::Response> revoke_cert(EndpointState& state, const http::Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    if (auto refused = refuse_unsupported_media_type(request, nonce)) co_return std::move(*refused);
    // RFC 8555 lets a revocation be signed with the certificate's own key as well as with an
    // account key, so the account front used for downloads would turn away valid requests here.
    auto revoked = co_await engine::process_revocation(state.engine, base::as_bytes(request.body));
    if (!revoked) {
        base::log::warn(kTarget, "ACME revocation failed: {}", revoked.error().to_string());
        co_return acme_error_response(revoked.error(), nonce);
    }
    base::log::info(kTarget, "Certificate revoked successfully via ACME");
    // Success has no object to return, so the body is empty and the status and nonce are the whole
    // answer.
    http::Response reply = http::Response::text(200, "");
    reply.headers.set("Replay-Nonce", nonce);
    co_return reply;
}

}  // namespace drelm::acme::endpoints
