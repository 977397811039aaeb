#pragma once
// The plain-HTTP server on port 80 that runs beside HTTPS: redirects to the external URL, or
// HTTP-01 token files from the challenge directory.

#include <utility>  // before any Asio header

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/http/http_message.hpp"

namespace drelm::acme::server {

// The port-80 router: what one request gets.
http::Handler http_redirect_routes(std::string external_url, std::optional<std::filesystem::path> http_challenge_dir);

// Binds port 80 and serves the port-80 router until the process ends; a failed bind is a WARN,
// never the end of the HTTPS server.
boost::asio::awaitable<void> run_http_redirect_server(std::string external_url,
                                                      std::optional<std::filesystem::path> http_challenge_dir);

}  // namespace drelm::acme::server
