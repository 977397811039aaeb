#pragma once
// The certificate resources (RFC 8555 sections 7.4.2 and 7.6): download and revocation. Each
// handler issues one nonce before it looks at the request and puts it on its reply, success or
// problem; a POST whose Content-Type is not application/jose+json is refused with 415. Log
// target `drelm_acme::server::handlers`.

#include <utility>  // before any Asio header

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"

namespace drelm::acme::endpoints {

// POST /cert/{id}: POST-as-GET through the engine's front (the URL as requested, a valid
// account), for the owner only: 200, "application/pem-certificate-chain", the certificate and its
// chain, and `Link` <{external}/ca.cer>;rel="up".
boost::asio::awaitable<http::Response> get_certificate(EndpointState& state, std::string id,
                                                       const http::Request& request);

// POST /revoke-cert: the engine's revocation; 200 with an empty body, INFO "Certificate revoked
// successfully via ACME"; a refusal logs WARN "ACME revocation failed: {error}".
boost::asio::awaitable<http::Response> revoke_cert(EndpointState& state, const http::Request& request);

// The download's body: the certificate and the chain, each without its trailing white space and
// followed by one line feed.
std::string pem_chain_body(std::string_view certificate_pem, std::string_view chain_pem);

}  // namespace drelm::acme::endpoints
