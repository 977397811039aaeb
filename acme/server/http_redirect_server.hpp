#pragma once
// The plain-HTTP server on port 80 that runs beside HTTPS: redirects to the external URL, or
// HTTP-01 token files from the challenge directory.
//
// Every request, whatever its method, headers or body, is answered from the path of its target
// alone (http_redirect_server_paths.hpp):
//   - with a challenge directory, a path under "/.well-known/acme-challenge/" is a token: one
//     outside the token alphabet or length gets 400 "Invalid token"; otherwise the file of that
//     name in the directory is read on the blocking pool, anew for every request, and served
//     byte for byte as "text/plain", or 404 "Challenge not found" when it cannot be read or is
//     not UTF-8;
//   - anything else gets 308 to the same path under the external URL, the query dropped, "/"
//     going to "/admin".
// No layer of the HTTPS router runs here, and no request is logged.

#include <utility>  // before any Asio header

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "acme/http/http_message.hpp"

namespace drelm::acme::server {

// The port-80 router: what one request gets. File reads run on `blocking` (the server's blocking
// pool); without one, on the request's own thread.
http::Handler http_redirect_routes(std::string external_url, std::optional<std::filesystem::path> http_challenge_dir,
                                   std::optional<boost::asio::any_io_executor> blocking = std::nullopt);

// Binds port 80 and serves the port-80 router until the process ends; a failed bind is a WARN,
// never the end of the HTTPS server.
boost::asio::awaitable<void> run_http_redirect_server(std::string external_url,
                                                      std::optional<std::filesystem::path> http_challenge_dir,
                                                      std::optional<boost::asio::any_io_executor> blocking = std::nullopt);

}  // namespace drelm::acme::server
