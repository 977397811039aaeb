#pragma once
// The ACME objects clients read (RFC 8555 section 7.1): accounts, orders and authorizations,
// each written by one function as compact JSON in a fixed member order, optional members left
// out rather than written as null, times as ACME writes them (UTC, "Z", a fraction of 3, 6 or 9
// digits only when it is not zero). Each returns a 200 reply with `content-type`
// "application/json"; callers set the status and add their header fields on top (see
// `with_reply_headers`). A value the JSON writer cannot write (text that is not UTF-8, which the
// records read from requests never hold) gives the writer's plain-text 500 instead.
//
// And the URLs of the resources, each the external URL as configured followed by a fixed path.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/engine/authorization.hpp"
#include "acme/http/http_message.hpp"
#include "acme/state/account.hpp"
#include "acme/state/order.hpp"

namespace drelm::acme::endpoints {

// status, contact (when not empty), termsOfServiceAgreed, externalAccountBinding (as stored),
// orders (when set). The id, key, thumbprint and creation time are never written.
http::Response account_json(state::Account account);

// status, expires, identifiers, notBefore, notAfter, error, authorizations, finalize,
// certificate. The id, account and creation time are never written.
http::Response order_json_response(state::Order order);

// identifier, status, expires, challenges, wildcard (only when set). The id and order id are
// never written.
http::Response authorization_json_response(engine::Authorization authz);

// `reply` with `status` and the header fields applied in order, each replacing its namesake;
// a reply whose object could not be written (not 200) keeps its status.
http::Response with_reply_headers(http::Response reply, std::uint16_t status, std::vector<http::HeaderField> headers);

// "{external}/acct/{id}", "{external}/acct/{id}/orders", "{external}/order/{id}",
// "{external}/authz/{id}".
std::string account_url(const EndpointState& state, std::string_view account_id);
std::string orders_url(const EndpointState& state, std::string_view account_id);
std::string order_url(const EndpointState& state, std::string_view order_id);
std::string authorization_url(const EndpointState& state, std::string_view authz_id);

}  // namespace drelm::acme::endpoints
