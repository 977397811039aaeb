/*
 * Turns stored accounts, orders and authorizations into the JSON replies clients read, and builds
 * the URLs of those resources. Each builder fills an ordered_json, which dumps its members in the
 * order they were first assigned, and hands it to object_reply for a 200 reply, or a 500 one if
 * dumping throws. A caller then passes that reply through with_reply_headers, which uses the 200
 * to tell the two outcomes apart.
 */
#include "acme/endpoints/acme_objects.hpp"

#include <nlohmann/json.hpp>

#include "acme/engine/challenge.hpp"

namespace drelm::acme::endpoints {
namespace {

using nlohmann::ordered_json;

// The object as the reply's body, or the JSON writer's own failure reply.
http::Response object_reply(const ordered_json& object) {
    // dump() is called with its default strict handling, so a string that is not UTF-8 throws;
    // catching it here keeps the exception from leaving the builders.
    try {
        return http::Response::json(200, object.dump());
    } catch (const nlohmann::json::exception& e) {
        return http::Response::text(500, e.what());
    }
}

ordered_json identifier_json(const state::Identifier& identifier) { return state::to_json(identifier); }

}  // namespace

http::Response account_json(state::Account account) {
    ordered_json out = ordered_json::object();
    out["status"] = state::to_string(account.status);
    if (!account.contact.empty()) out["contact"] = account.contact;
    // The test is on the optional, not on the flag inside it, so a stored false is still written
    // as false.
    if (account.terms_of_service_agreed) out["termsOfServiceAgreed"] = *account.terms_of_service_agreed;
    if (account.external_account_binding) out["externalAccountBinding"] = *account.external_account_binding;
    if (account.orders) out["orders"] = *account.orders;
    return object_reply(out);
}

http::Response order_json_response(state::Order order) {
    ordered_json out = ordered_json::object();
    out["status"] = state::to_string(order.status);
    out["expires"] = engine::acme_time_text(order.expires);
    // Started as an array because a default-built JSON value is null: an order without identifiers
    // must give [] and not null.
    ordered_json identifiers = ordered_json::array();
    for (const state::Identifier& identifier : order.identifiers) identifiers.push_back(identifier_json(identifier));
    out["identifiers"] = std::move(identifiers);
    if (order.not_before) out["notBefore"] = engine::acme_time_text(*order.not_before);
    if (order.not_after) out["notAfter"] = engine::acme_time_text(*order.not_after);
    if (order.error) out["error"] = state::to_json(*order.error);
    out["authorizations"] = order.authorizations;
    out["finalize"] = order.finalize;
    if (order.certificate) out["certificate"] = *order.certificate;
    return object_reply(out);
}

http::Response authorization_json_response(engine::Authorization authz) {
    ordered_json out = ordered_json::object();
    out["identifier"] = identifier_json(authz.identifier);
    out["status"] = engine::to_string(authz.status);
    out["expires"] = engine::acme_time_text(authz.expires);
    ordered_json challenges = ordered_json::array();
    for (const engine::Challenge& challenge : authz.challenges) challenges.push_back(challenge.to_json());
    out["challenges"] = std::move(challenges);
    if (authz.wildcard) out["wildcard"] = *authz.wildcard;
    return object_reply(out);
}

http::Response with_reply_headers(http::Response reply, std::uint16_t status, std::vector<http::HeaderField> headers) {
    // Checked before anything is changed: a 500 from object_reply must not become, say, a 201, and
    // it gets none of the headers either.
    if (reply.status != 200) return reply;
    reply.status = status;
    for (http::HeaderField& field : headers) reply.headers.set(field.name, std::move(field.value));
    return reply;
}

std::string account_url(const EndpointState& state, std::string_view account_id) {
    // The path brings its own leading slash, so the configured URL is expected to end without one.
    return state.engine.settings.external_url + "/acct/" + std::string(account_id);
}
std::string orders_url(const EndpointState& state, std::string_view account_id) {
    return account_url(state, account_id) + "/orders";
}
std::string order_url(const EndpointState& state, std::string_view order_id) {
    return state.engine.settings.external_url + "/order/" + std::string(order_id);
}
std::string authorization_url(const EndpointState& state, std::string_view authz_id) {
    return state.engine.settings.external_url + "/authz/" + std::string(authz_id);
}

}  // namespace drelm::acme::endpoints
