/*
 * Builds the directory, new-nonce and root replies. A GET is answered straight from the settings
 * and the nonce store, while a POST first passes refuse_post_as_get(), which returns either a
 * finished problem or nothing. The nonce is issued before that check, so the same value goes out
 * on a refusal or on the answer.
 */
#include "acme/endpoints/directory.hpp"

#include <nlohmann/json.hpp>

#include "acme/endpoints/acme_post.hpp"
#include "acme/endpoints/acme_reply.hpp"

namespace drelm::acme::endpoints {
namespace {

using nlohmann::ordered_json;

http::Response directory_reply(const EndpointState& state) {
    const engine::EngineSettings& settings = state.engine.settings;
    const std::string& base = settings.external_url;
    ordered_json directory;
    directory["newNonce"] = base + "/new-nonce";
    directory["newAccount"] = base + "/new-acct";
    directory["newOrder"] = base + "/new-order";
    directory["newAuthz"] = base + "/new-authz";
    directory["revokeCert"] = base + "/revoke-cert";
    directory["keyChange"] = base + "/key-change";
    ordered_json meta = ordered_json::object();
    if (settings.terms_of_service) meta["termsOfService"] = *settings.terms_of_service;
    if (state.settings.website) meta["website"] = *state.settings.website;
    // A list that is set but empty is still written, as [].
    if (settings.caa_identities) meta["caaIdentities"] = *settings.caa_identities;
    if (settings.external_account_required) meta["externalAccountRequired"] = true;
    directory["meta"] = std::move(meta);
    // dump() throws when a configured string is not valid UTF-8; the client then gets a 500
    // instead of an exception leaving the coroutine.
    try {
        return http::Response::json(200, directory.dump());
    } catch (const nlohmann::json::exception& e) {
        return http::Response::text(500, e.what());
    }
}

// The refusal of a POST-as-GET, or nothing when it may be answered as a GET.
boost::asio::awaitable<std::optional<http::Response>> refuse_post_as_get(EndpointState& state,
                                                                        const http::Request& request,
                                                                        const std::string& nonce) {
    auto front = co_await accept_account_request(state, request, nonce);
    if (!front) co_return std::move(front).error();
    // Only zero bytes count as empty, so even "{}" is refused.
    if (!front->jws.payload.empty())
        co_return acme_error_response(engine::AcmeError::malformed("POST-as-GET requires an empty payload"), nonce);
    // The account served only to admit the request, so it is dropped here.
    co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<http::Response> get_directory(EndpointState& state, const http::Request& request) {
    // Any other method gets the plain answer, with no nonce issued.
    if (request.method != "POST") co_return directory_reply(state);
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    if (auto refused = co_await refuse_post_as_get(state, request, nonce)) co_return std::move(*refused);
    http::Response reply = directory_reply(state);
    reply.headers.set("Replay-Nonce", nonce);
    co_return reply;
}

boost::asio::awaitable<http::Response> new_nonce(EndpointState& state, const http::Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    if (request.method == "POST") {
        // Returning here also keeps Cache-Control off a refusal.
        if (auto refused = co_await refuse_post_as_get(state, request, nonce)) co_return std::move(*refused);
    }
    http::Response reply = http::Response::text(request.method == "HEAD" ? 200 : 204, "");
    reply.headers.set("Replay-Nonce", nonce);
    reply.headers.set("Cache-Control", "no-store");
    co_return reply;
}

boost::asio::awaitable<http::Response> redirect_root_to_admin(EndpointState&, const http::Request&) {
    co_return http::Response::empty(308, "/admin");
}

}  // namespace drelm::acme::endpoints
