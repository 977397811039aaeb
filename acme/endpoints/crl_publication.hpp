#pragma once
// The CRL distribution point of the local CA, GET `/crl/:filename`. It serves the CRL files of
// the state directory's `ca/`: "crl.der" and "crl.pem" as the CRL regeneration command writes
// them, and any file an operator puts there under a name ending in ".crl". A ".crl" name with no
// file gets a CRL built on the spot from the revocation list, numbered from the CA's CRL number
// counter like every other CRL it signs, and kept for 60 seconds for every such name until a
// revocation makes it stale. With an external CA the external CA publishes the CRL instead.
//
// No nonce, no metric; failures are plain text. Lockbox opens, CA loads and the signing of an
// on-demand CRL run on the blocking pool; the revocation list's read lock is held only while the
// entries are copied out of it.

#include <utility>  // before any Asio header

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"

namespace drelm::acme::endpoints {

// How long an on-demand CRL is served again before the next request builds a new one.
inline constexpr std::chrono::seconds kCrlCacheLifetime{60};

// The log target of the CRL endpoint's events.
inline constexpr std::string_view kCrlLogTarget = "drelm_acme::server::handlers";

// GET `/crl/:filename`, the name already percent-decoded. In this order:
// - 400 "Invalid filename": the name holds "..", "/" or "\";
// - 404 "CRL not available": no state directory;
// - 404 "CRL not found": the name is neither "crl.der" nor "crl.pem" and does not end in ".crl"
//   (the file system is not asked);
// - a file of that name in `ca/`: 200 with its bytes, "application/x-pem-file" when they begin
//   with "-----", else "application/pkix-crl"; 500 "Failed to read CRL: {}" when it cannot be read;
// - no file: 404 "CRL not found" for "crl.der" and "crl.pem"; 404 "CRL distribution is managed by
//   the external CA" with an external signer; else the on-demand CRL, "application/pkix-crl", or
//   500 "Failed to generate CRL: {}" with "Lockbox error: {}", "CA load error: {}", "Failed to get
//   signing key: {}", "CRL number error: {}" or "Failed to sign CRL: {}".
boost::asio::awaitable<http::Response> get_crl(EndpointState& state, std::string filename);

}  // namespace drelm::acme::endpoints
