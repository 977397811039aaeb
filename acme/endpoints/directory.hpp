#pragma once
// The resources a client or a browser meets first: the ACME directory (RFC 8555 section 7.1.1),
// the new-nonce resource (section 7.2) and the root path, which sends browsers to the admin
// interface. None of them is rate limited.
//
// The directory and new-nonce also answer POST-as-GET (section 6.3): a JWS with an empty
// payload, signed by a valid account, gets the answer a GET gets, with the fresh nonce that every
// ACME POST reply carries; a refused one gets the problem with that nonce.

#include <utility>  // before any Asio header

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"

namespace drelm::acme::endpoints {

// GET (and POST-as-GET) /directory: 200 with the directory object, its six URLs the external URL
// followed by a fixed path, and `meta` (always present) holding termsOfService, website,
// caaIdentities and externalAccountRequired (only true, only when required), each only when set.
boost::asio::awaitable<http::Response> get_directory(EndpointState& state, const http::Request& request);

// HEAD, GET (and POST-as-GET) /new-nonce: a fresh nonce in `Replay-Nonce` with `Cache-Control`
// "no-store" and an empty body; 200 for HEAD, 204 otherwise.
boost::asio::awaitable<http::Response> new_nonce(EndpointState& state, const http::Request& request);

// GET /: 308 to "/admin", whatever the request's host or scheme.
boost::asio::awaitable<http::Response> redirect_root_to_admin(EndpointState& state, const http::Request& request);

}  // namespace drelm::acme::endpoints
