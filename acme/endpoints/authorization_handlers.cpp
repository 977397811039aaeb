/*
 * Serves reads and deactivations of authorizations and the answers to challenges. Each handler
 * first issues a nonce and then has the request authenticated: for authorizations by
 * accept_account_request, whose account goes on to the engine's owner check, and for challenges by
 * the engine, from the raw body. The payload decides between reading and deactivating an
 * authorization. Engine errors become problem replies that carry the nonce.
 */
#include "acme/endpoints/authorization_handlers.hpp"

#include <fmt/format.h>

#include "acme/endpoints/acme_objects.hpp"
#include "acme/endpoints/acme_post.hpp"
#include "acme/endpoints/acme_reply.hpp"
#include "acme/engine/challenge_response.hpp"
#include "acme/engine/owned_resources.hpp"
#include "base/log.hpp"

namespace drelm::acme::endpoints {
namespace {

namespace json = state::json;
using engine::AcmeError;
using engine::AuthorizationStatus;

constexpr std::string_view kTarget = "drelm_acme::server::handlers";

// Fails for a node that is not a string and for a name that is no known status; either failure
// ends the reading of the whole document.
json::ReadResult<AuthorizationStatus> read_status(const json::Node& node) {
    auto text = json::read_string(node);
    if (!text) return base::Err(std::move(text).error());
    if (auto status = engine::authorization_status_from_string(*text)) return *status;
    return base::Err(json::error_at(node, "unknown authorization status"));
}

}  // namespace

// The result leaves through the captured status, and the bool merely tells read_document that
// reading succeeded. A failure returns nullopt explicitly, so a status read before a later error
// is not handed out.
std::optional<AuthorizationStatus> read_authorization_update(base::ByteView payload) {
    std::optional<AuthorizationStatus> status;
    const auto read = [&status](const json::Node& node) -> json::ReadResult<bool> {
        const json::Field fields[] = {json::required("status", status, read_status)};
        DRELM_TRY_VOID(json::read_struct(node, {"AuthorizationUpdate", false}, fields));
        return true;
    };
    if (!json::read_document<bool>(base::as_text(payload), read)) return std::nullopt;
    return status;
}

boost::asio::awaitable<http::Response> get_or_deactivate_authorization(EndpointState& state, std::string id,
                                                                       const http::Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    auto front = co_await accept_account_request(state, request, nonce);
    // The front's error is already a finished reply, made with the nonce passed in, so it goes out
    // unchanged.
    if (!front) co_return std::move(front).error();

    // An empty payload and {"status":"bogus"} both leave this empty and lead to a read, while
    // {"status":"valid"} fills it and is refused further down.
    const auto asked = front->jws.payload.empty() ? std::nullopt : read_authorization_update(front->jws.payload);
    if (!asked) {
        auto authz = co_await engine::read_owned_authorization(state.engine, id, front->account);
        if (!authz) co_return acme_error_response(authz.error(), nonce);
        // Taken before authz is moved into the body on the next line; its contents must not be
        // relied on after that.
        const bool pending = authz->status == AuthorizationStatus::Pending;
        http::Response reply = with_reply_headers(authorization_json_response(std::move(authz).value()), 200,
                                                  {{"content-type", "application/json"}, {"Replay-Nonce", nonce}});
        if (pending) reply.headers.set("Retry-After", "30");
        co_return reply;
    }
    if (*asked != AuthorizationStatus::Deactivated)
        co_return acme_error_response(
            AcmeError::malformed("Only status \"deactivated\" is allowed for authorization updates (RFC 8555 §7.4.2)"),
            nonce);
    // The account comes from the verified request, not from the id, which says nothing about who
    // is asking.
    auto deactivated = co_await engine::deactivate_owned_authorization(state.engine, id, front->account);
    if (!deactivated) co_return acme_error_response(deactivated.error(), nonce);
    base::log::info(kTarget, "Authorization {} deactivated (RFC 8555 §7.4.2)", id);
    co_return with_reply_headers(authorization_json_response(std::move(deactivated).value()), 200,
                                 {{"content-type", "application/json"}, {"Replay-Nonce", nonce}});
}

boost::asio::awaitable<http::Response> respond_to_challenge(EndpointState& state, std::string id,
                                                            const http::Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    if (auto refused = refuse_unsupported_media_type(request, nonce)) co_return std::move(*refused);
    // The body is still unverified here. The engine authenticates it, so the media type is the one
    // check made before this call.
    auto challenge = co_await engine::process_challenge_response(state.engine, id, base::as_bytes(request.body));
    if (!challenge) co_return acme_error_response(challenge.error(), nonce);
    std::string body;
    if (auto written = challenge->serialize(body); !written) co_return http::Response::text(500, written.error());
    // The link uses the authz_id of the processed challenge, since the request names just the
    // challenge.
    co_return json_reply(200, std::move(body),
                         {{"content-type", "application/json"},
                          {"Replay-Nonce", nonce},
                          {"link", "<" + authorization_url(state, challenge->authz_id) + ">;rel=\"up\""}});
}

}  // namespace drelm::acme::endpoints
