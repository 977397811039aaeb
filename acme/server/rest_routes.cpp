/*
 * Builds the REST route group by pairing each path with a small adapter that turns the request
 * into typed arguments and calls the API function. Adapters wrapped in `keyed` run once the key is
 * accepted and receive its record. Input steps hand back either a value or a finished refusal, and
 * a refusal is returned at once, so the API functions see input that has been read successfully.
 * The adapters hold a reference to the endpoint state and copy nothing from it.
 */
#include "acme/server/rest_routes.hpp"

#include "acme/api/rest_enrolment.hpp"
#include "acme/api/rest_key_auth.hpp"
#include "acme/api/rest_listings.hpp"
#include "acme/api/rest_revocation.hpp"
#include "acme/server/request_inputs.hpp"

namespace drelm::acme::server {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

using KeyedHandler = std::function<awaitable<Response>(Request&, const PathParams&, state::ApiKey)>;

// The key check before `handler`: a request without an accepted key is answered here, before its
// query, path or body is looked at.
RouteHandler keyed(endpoints::EndpointState& endpoints, KeyedHandler handler) {
    // The coroutine reads `handler` and `endpoints` through this closure, so the stored
    // RouteHandler has to stay alive until the reply is ready, not just until the call returns.
    return [&endpoints, handler = std::move(handler)](Request& request, const PathParams& params) -> awaitable<Response> {
        auto key = co_await api::authenticate_api_key(endpoints, request.headers);
        if (!key) co_return std::move(key).error();
        state::ApiKey record = std::move(key).value();
        co_return co_await handler(request, params, std::move(record));
    };
}

// Passes the decoded pairs on in the order they came and drops none, so a repeated name reaches
// read_cert_list_query, which can then refuse it. A request without a query is read like one with
// an empty query.
base::Result<api::CertListQuery, Response> cert_list_query_input(const Request& request) {
    api::QueryPairs pairs;
    for (FormField& field : parse_urlencoded(request.query().value_or("")))
        pairs.emplace_back(std::move(field.name), std::move(field.value));
    auto query = api::read_cert_list_query(pairs);
    // The reader's message follows a fixed prefix: for "san=a&san=b" the client gets 400 and a
    // text ending in "duplicate field `san`".
    if (!query) return base::Err(Response::text(400, std::string(kQueryRefusal) + query.error()));
    return std::move(query).value();
}

}  // namespace

Router rest_routes(AppState& state) {
    endpoints::EndpointState& endpoints = state.endpoints;
    Router routes;
    routes.get("/api/v1/ca/certificate", [&endpoints](Request&, const PathParams&) -> awaitable<Response> {
        co_return api::api_ca_certificate(endpoints);
    });
    routes.get("/api/v1/ca/chain", [&endpoints](Request&, const PathParams&) -> awaitable<Response> {
        co_return api::api_ca_chain(endpoints);
    });
    routes.get("/api/v1/certificates",
               keyed(endpoints, [&endpoints](Request& request, const PathParams&, state::ApiKey) -> awaitable<Response> {
                   auto query = cert_list_query_input(request);
                   if (!query) co_return std::move(query).error();
                   api::CertListQuery read = std::move(query).value();
                   co_return co_await api::api_list_certificates(endpoints, std::move(read));
               }));
    routes.get("/api/v1/certificates/:serial",
               keyed(endpoints, [&endpoints](Request&, const PathParams& params, state::ApiKey) {
                   // The router has already percent-decoded the parameter, so a path ending in
                   // "A%42" asks for serial "AB".
                   return api::api_get_certificate(endpoints, params.get("serial"));
               }));
    routes.get("/api/v1/certificates/:serial/status",
               keyed(endpoints, [&endpoints](Request&, const PathParams& params, state::ApiKey) {
                   return api::api_certificate_status(endpoints, params.get("serial"));
               }));
    // The key record is left unnamed and goes no further, so this listing asks for an accepted key
    // and nothing more about it.
    routes.get("/api/v1/orders", keyed(endpoints, [&endpoints](Request&, const PathParams&, state::ApiKey) {
                   return api::api_list_orders(endpoints);
               }));
    routes.get("/api/v1/accounts", keyed(endpoints, [&endpoints](Request&, const PathParams&, state::ApiKey) {
                   return api::api_list_accounts(endpoints);
               }));
    routes.post("/api/v1/enroll",
                keyed(endpoints, [&endpoints](Request& request, const PathParams&, state::ApiKey key) -> awaitable<Response> {
                    // A refusal is sent as it stands. It depends on what failed: 415 for the
                    // content type, 400 for text that is not JSON, 422 for JSON of the wrong
                    // shape.
                    auto body = json_body_input<api::EnrollRequest>(request, api::read_enroll_request);
                    if (!body) co_return std::move(body).error();
                    api::EnrollRequest read = std::move(body).value();
                    co_return co_await api::api_enroll(endpoints, std::move(key), std::move(read));
                }));
    routes.post("/api/v1/certificates/:serial/revoke",
                keyed(endpoints,
                      [&endpoints](Request& request, const PathParams& params, state::ApiKey key) -> awaitable<Response> {
                          auto body = json_body_input<api::RevokeRequest>(request, api::read_revoke_request);
                          if (!body) co_return std::move(body).error();
                          api::RevokeRequest read = std::move(body).value();
                          // `read` is passed as an lvalue; it lives in this coroutine's frame,
                          // which lasts until the awaited call has finished.
                          co_return co_await api::api_revoke_certificate(endpoints, std::move(key),
                                                                         params.get("serial"), read);
                      }));
    return routes;
}

}  // namespace drelm::acme::server
