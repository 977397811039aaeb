#pragma once
// The authorization and challenge resources (RFC 8555 sections 7.5, 7.5.1, 7.5.2). Each handler
// issues one nonce before it looks at the request and puts it on its reply, success or problem;
// a POST whose Content-Type is not application/jose+json is refused with 415. Both run the
// engine's front (signed for the URL as requested, by a valid account) and serve the owner only.
// Log target `drelm_acme::server::handlers`.

#include <utility>  // before any Asio header

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/engine/authorization.hpp"
#include "acme/http/http_message.hpp"
#include "base/bytes.hpp"

namespace drelm::acme::endpoints {

// POST /authz/{id}. An empty payload (or one that is not {"status": <one of the six>}) reads:
// 200 with the authorization object, `Retry-After` "30" while it is pending. {"status":
// "deactivated"} deactivates (owned_resources.hpp): 200 with the object, and INFO "Authorization
// {id} deactivated (RFC 8555 §7.4.2)". Any other status is Malformed "Only status "deactivated"
// is allowed for authorization updates (RFC 8555 §7.4.2)".
boost::asio::awaitable<http::Response> get_or_deactivate_authorization(EndpointState& state, std::string id,
                                                                       const http::Request& request);

// POST /chall/{id}: the body goes to the engine's challenge processing, which authenticates it,
// validates and records the outcome; 200 with the challenge object and `Link`
// <{external}/authz/{authz id}>;rel="up".
boost::asio::awaitable<http::Response> respond_to_challenge(EndpointState& state, std::string id,
                                                            const http::Request& request);

// The status a deactivation payload asks for; nothing when the payload is not an object with a
// `status` member (given once) naming one of the six authorization statuses. Other members are
// ignored.
std::optional<engine::AuthorizationStatus> read_authorization_update(base::ByteView payload);

}  // namespace drelm::acme::endpoints
