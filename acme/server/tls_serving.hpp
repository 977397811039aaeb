#pragma once
// The last stage of the server run: the TLS configuration from the configured material (a key
// file, the lockbox's key, optional client certificates), the port-80 server, and the main
// listener serving the router (HTTPS, or plain HTTP without TLS material) until the process ends.

#include <utility>  // before any Asio header

#include <boost/asio/awaitable.hpp>

#include "acme/http/http_message.hpp"
#include "acme/server/app_state.hpp"
#include "acme/server/server_error.hpp"
#include "base/result.hpp"

namespace drelm::acme::server {

// True when a certificate and a key (file or lockbox text) are both configured.
bool tls_enabled(const AcmeServerConfig& config);

// Returns only with an error: reading TLS material, building the configuration, or binding.
boost::asio::awaitable<base::Result<void, ServerError>> serve_router(AppState& state, http::Handler router);

}  // namespace drelm::acme::server
