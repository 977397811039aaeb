#pragma once
// What every ACME POST resource shares before its own work: the media type check (RFC 8555
// section 6.2), the front of a request that reads a resource (POST-as-GET, section 6.3), and the
// answer to any other method on a POST resource.
//
// Every ACME handler issues one nonce before it looks at the request and puts it on whatever it
// answers (success or problem); the helpers here take that nonce, they never issue one.

#include <utility>  // before any Asio header

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/engine/request_front.hpp"
#include "acme/http/http_message.hpp"
#include "base/result.hpp"

namespace drelm::acme::endpoints {

// Nothing when the request's Content-Type is "application/jose+json" (letter case and parameters
// aside); otherwise the 415 reply: a malformed problem (detail "Content-Type must be
// application/jose+json", status 415) with the nonce.
std::optional<http::Response> refuse_unsupported_media_type(const http::Request& request, const std::string& nonce);

// Any method but POST on an ACME POST resource: 405, `Allow: POST`, and the malformed problem
// {"type":"urn:ietf:params:acme:error:malformed","detail":"Method not allowed","status":405}.
// Like the other refusals of the framework, it carries no nonce.
boost::asio::awaitable<http::Response> acme_method_not_allowed(EndpointState& state, const http::Request& request);

// The engine's front for a request signed by an account (`kid`), with the URL as requested (the
// external URL followed by the request target as sent, query included): the nonce spent, the url
// checked, the account found, valid, and its signature verified. An empty body is no request: it
// is refused like any body that is not a JWS.
boost::asio::awaitable<engine::AcmeResult<engine::AuthenticatedRequest>> authenticate_account_request(
    EndpointState& state, const http::Request& request);

// What every handler of a resource read or changed by its account does first, with the nonce it
// issued: the media type check, then the front above. The refusal is the reply to give.
boost::asio::awaitable<base::Result<engine::AuthenticatedRequest, http::Response>> accept_account_request(
    EndpointState& state, const http::Request& request, const std::string& nonce);

}  // namespace drelm::acme::endpoints
