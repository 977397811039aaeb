#pragma once
// Challenge response (RFC 8555 section 7.5.1): the client says it has provisioned the response
// for one challenge, and the server validates that challenge at once, while the request waits,
// and records the outcome on the challenge, its authorization and its order. There is no
// background worker and no retry: the answer already holds the outcome.
//
// The authorization maps and the order store are the working state; with PostgreSQL configured
// every change is mirrored there afterwards, best effort: a failed write is logged at WARN and
// never changes the answer.
//
// A response is taken only for a pending authorization that has not expired. For an
// authorization that is already valid the challenge is answered as stored, without validating
// again: a valid authorization's challenges are final. One that is invalid, deactivated, revoked
// or past its expiry is refused as malformed, nothing changed; so is a response whose
// authorization stopped taking responses while it was being validated. Within a pending
// authorization a failed challenge may be posted again and is validated again; the
// authorization stays pending after a failure and becomes valid with the first challenge proven.
//
// The challenge must belong to the account that signs: the order's account, or for a
// pre-authorization (which belongs to no order) the account it was made for. That account's
// stored key thumbprint makes the key authorization. When the last authorization of an order
// becomes valid, a pending order becomes ready; a pre-authorization has no order to advance.
//
// With the `auto_validate` testing switch on, HTTP-01 and TLS-ALPN-01 challenges pass without
// network traffic; DNS-01 ones are still validated. Without a challenge validator nothing is
// proven (and an ERROR says so).
//
// Locks: the maps' lock, with the order store's taken inside it where both are needed; records
// leave them as copies, and none is held across the validation or a database statement.

#include <utility>  // before any Asio header

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/acme_error.hpp"
#include "acme/engine/challenge.hpp"
#include "acme/engine/engine_state.hpp"
#include "acme/engine/jws_request.hpp"
#include "base/bytes.hpp"

namespace drelm::acme::engine {

// The problem recorded on a challenge whose validation failed; the reason stays in the log.
Problem challenge_validation_failed();

// Takes the response to challenge `challenge_id`, the flattened JWS `body` signed by its
// account for "{external_url}/chall/{challenge_id}" (its payload, normally "{}", is not read).
// Returns the challenge as recorded, or the error to answer with.
boost::asio::awaitable<AcmeResult<Challenge>> process_challenge_response(EngineState& state,
                                                                         std::string_view challenge_id,
                                                                         base::ByteView body);

}  // namespace drelm::acme::engine
