#pragma once
// The server's TLS configuration, built once at start from the configured material: the
// certificate chain, the private key (from the lockbox text or a key file) and, with a client-CA
// bundle, the verifier of optional client certificates. TLS 1.2 and 1.3 only, the server's cipher
// order, and the groups X25519, P-256 and P-384.
//
// PEM inputs: the certificates are every "CERTIFICATE" block in order (the chain, leaf first); the
// key is the first "RSA PRIVATE KEY", "PRIVATE KEY" or "EC PRIVATE KEY" block; other blocks are
// skipped, and a malformed block is an error.

#include <utility>  // before any Asio header

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "acme/server/server_config.hpp"
#include "acme/server/server_error.hpp"
#include "base/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace drelm::acme::server {

// The TLS configuration of `config`, whose material is configured (see `tls_enabled`), with the
// start-up log lines of each way of loading it:
// - with `client_ca`: client certificates are asked for but not required; one that is presented
//   must chain to the bundle for client authentication. No ALPN: such clients speak HTTP/1.1.
//   The key is the lockbox text's when there is one, else the key file's. Errors are returned
//   without a log line.
// - else with the lockbox text: built on `blocking` (inline without one); ALPN "h2", "http/1.1".
// - else from the key file, likewise.
boost::asio::awaitable<base::Result<std::shared_ptr<boost::asio::ssl::context>, ServerError>> configure_tls(
    const AcmeServerConfig& config, std::optional<boost::asio::any_io_executor> blocking);

}  // namespace drelm::acme::server
