#pragma once
// Revocation (RFC 8555 section 7.6): POST /revoke-cert, by the account that obtained the
// certificate (JWS with `kid`) or by whoever holds the certificate's private key (JWS with
// `jwk`).
//
// In order: an external CA signer refuses every revocation (that CA keeps the revocation state)
// before the body is read or the nonce spent; then the request's JWS, nonce and URL; the payload
// {"certificate": base64url DER, "reason": 0..255 or null}; the certificate's serial; the
// authorisation; the reason code (7 and codes above 10 refused). The payload and the certificate
// are read before anyone is authorised, so a request with a bad payload hears of that whatever
// its signer.
//
// - Account form: the front's account checks (an account that is deactivated or revoked is
//   refused like for every other request), then the account must have issued the certificate:
//   one of its valid orders names, by the last part of its certificate URL, a stored bundle of
//   this serial.
// - Key form: the JWS verifies under its own `jwk`, that key is the certificate's, and the
//   certificate store holds a bundle of this serial whose certificate is exactly the one sent.
// Neither store is walked: the order store lists the account's orders by its index and the
// certificate store names the bundles of a serial by its own.
//
// The revocation is in force once the revocation map holds it and, with a state directory, the
// revocation file does too: a file that cannot be written puts the map back and fails the request
// (Internal "Failed to persist revocation: {}"), since a revocation that a restart would undo
// must not be reported as done. Then the cached CRL is dropped, the database (when configured)
// records it best effort (a failure is a WARN, never the client's), the counter counts it and
// INFO "Certificate {serial} revoked via ACME (reason: {code})" is logged.

#include <utility>  // before any Asio header

#include <boost/asio/awaitable.hpp>

#include "acme/engine/engine_state.hpp"
#include "acme/engine/jws_request.hpp"
#include "base/bytes.hpp"

namespace drelm::acme::engine {

boost::asio::awaitable<AcmeResult<void>> process_revocation(EngineState& state, base::ByteView body);

}  // namespace drelm::acme::engine
