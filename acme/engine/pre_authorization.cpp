/*
 * Handles a request for an authorization outside any order. The signed request is authenticated
 * and its payload parsed, then the identifier passes the policy, normalization and wildcard
 * checks; the first failure is returned and nothing is stored. After that the authorization is put
 * into the in-memory maps, and its database rows follow if a database is configured.
 */
#include "acme/engine/pre_authorization.hpp"

#include "acme/engine/domain_policy.hpp"
#include "acme/engine/identifier_name.hpp"
#include "acme/engine/new_order.hpp"
#include "acme/engine/request_front.hpp"
#include "base/log.hpp"

namespace drelm::acme::engine {
namespace {

namespace json = state::json;
using base::Err;

constexpr std::string_view kTarget = "drelm_acme::server::processing";

struct NewAuthzRequest {
    Identifier identifier;
};

json::ReadResult<NewAuthzRequest> read_new_authz_request(const json::Node& node) {
    NewAuthzRequest out;
    const json::Field fields[] = {json::required("identifier", out.identifier, state::read_identifier)};
    DRELM_TRY_VOID(json::read_struct(node, {"NewAuthzRequest", true}, fields));
    return out;
}

}  // namespace

boost::asio::awaitable<AcmeResult<Authorization>> process_new_authz(EngineState& state, base::ByteView body) {
    auto request = co_await authenticate_kid_request(state, body, "/new-authz");
    if (!request) co_return Err(std::move(request).error());
    auto payload = read_jws_payload<NewAuthzRequest>(request->jws, read_new_authz_request);
    if (!payload) co_return Err(std::move(payload).error());

    // As for an identifier of an order: the policy first, then the identifier's own checks.
    const Identifier& sent = payload->identifier;
    if (auto allowed = check_domain_policy(sent, state.domain_policy); !allowed) co_return Err(std::move(allowed).error());
    auto normalized = normalize_identifier(sent);
    if (!normalized) co_return Err(std::move(normalized).error());
    // Tested on the normalized name, so it follows normalization.
    if (is_wildcard_name(normalized->value) && !state.settings.allow_wildcards) co_return Err(wildcards_disabled());

    // The empty order id is what marks this as a pre-authorization.
    Authorization authz = Authorization::create_with_challenges(std::move(normalized).value(), std::string(),
                                                                request->account.id, state.settings.external_url);
    // Built before the insert, so the later database write needs neither the maps nor their lock.
    const PendingAuthorizationRow row = pending_authorization_row(authz);
    {
        auto guard = co_await state.authorizations.lock.lock();
        state.authorizations.value.insert_authorization_evicting_expired(authz);
    }
    // Runs after the guard's scope has closed, so a slow database does not hold up the maps.
    if (state.db) co_await persist_authorization_row(state, row, std::nullopt, {"pre-authorization", "challenge"});
    base::log::info(kTarget, "Pre-authorization created: {} for {} {} (RFC 8555 §7.4.1)", authz.id,
                    authz.identifier.type, authz.identifier.value);
    co_return authz;
}

}  // namespace drelm::acme::engine
