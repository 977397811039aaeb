#pragma once
// The start-up banner: where the server listens, how it is reached, which domain policy is in
// force, which endpoints it offers and how the admin pages are protected. Written once per start
// through the log (target `drelm_acme::server`, message only), after the router is built and
// before serving begins.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "acme/server/server_config.hpp"

namespace drelm::acme::server {

// "0.0.0.0:8080", "[::1]:8443".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// `tls_on`: the server speaks HTTPS, so the listening line shows "https" and "  TLS: enabled"
// follows the external URL.
void log_startup_banner(const AcmeServerConfig& config, bool tls_on);

}  // namespace drelm::acme::server
