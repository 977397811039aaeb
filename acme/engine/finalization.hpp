#pragma once
// Finalization (RFC 8555 section 7.4): a ready order and the client's certificate request become
// a stored certificate, and the order becomes valid with the certificate's URL.
//
// In this order: the request front (signed for "/order/{id}/finalize" by the order's account);
// the order ready and not expired; with CAA identities configured, the CAA verdict of every DNS
// identifier; the request itself (payload, base64url, at most 8192 bytes of DER, strict PKCS#10
// decoding, no MD5 or SHA-1 signature, every DNS and IP name it asks for one of the order's
// identifiers in their one normal form); then the order is marked processing, the certificate
// issued (by the external signer when one is configured, else by the local CA on the blocking
// pool), stored under the order id, and the order marked valid.
//
// Who is at fault decides what becomes of the order. A fault of the client's request (anything
// refused before issuance, and a request whose self-signature the CA refuses) leaves the order
// ready, so that the client can send a corrected request. A fault of the server (the CA cannot
// be loaded or refuses, the serial counter or the certificate cannot be saved, the signer fails)
// marks the order invalid with the problem, in the order store and in the database's row. A
// certificate is only ever answered once it is stored.
//
// Of two finalizations of one order only one passes the processing mark; the other answers
// OrderNotReady. No lock is held across a CAA lookup, an issuance or a database statement. Log
// target `drelm_acme::server::processing`.

#include <utility>  // before any Asio header

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/engine_state.hpp"
#include "acme/engine/jws_request.hpp"
#include "acme/engine/local_issuance.hpp"
#include "acme/state/order.hpp"
#include "base/bytes.hpp"

namespace drelm::acme::engine {

// What local issuance reads of `state`: the cached CA and its lock, the CA id, the state
// directory and lockbox passphrase, the configured validity, the CRL and AIA URLs and the
// database. Enrolment over EST and SCEP issues through the same settings.
LocalIssuanceContext local_issuance_context(EngineState& state);

// The largest certificate request accepted, in bytes of DER.
inline constexpr std::size_t kMaxCsrBytes = 8192;

// The order after finalization: valid with its certificate URL "{external_url}/cert/{order id}".
// Errors, besides the front's: OrderNotFound (the id), Unauthorized (another account's order),
// OrderNotReady, InvalidCsr "Order has expired; create a new order", CaaForbidden, InvalidJws
// "Empty payload" / "Invalid JSON payload: {}", InvalidCsr "Invalid base64: {}", "CSR exceeds
// maximum size ({} > {} bytes)", "Invalid CSR: {}", "CSR contains identifier '{}' not present in
// order authorization", BadSignatureAlgorithm, and the issuing paths' errors.
boost::asio::awaitable<AcmeResult<state::Order>> process_finalize(EngineState& state, std::string_view order_id,
                                                                 base::ByteView body);

}  // namespace drelm::acme::engine
