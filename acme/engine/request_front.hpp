#pragma once
// The checks every ACME request that acts on the server passes, in this order, before its own
// record is read:
//   1. the body as text (ill-formed UTF-8 replaced), parsed as a flattened JWS;
//   2. the replay nonce of its header redeemed (BadNonce otherwise): spent from here on, so a
//      request refused by a later step has used its nonce up;
//   3. the header's url equal, byte for byte, to `external_url` + the endpoint's path;
//   4. a `kid` (AccountRequired without one; a `jwk` beside it is ignored) naming an account that
//      exists (AccountNotFound with the id), found in the database or the account store
//      (a database failure is Internal);
//   5. a stored key (Unauthorized "Account has no registered public key"), under which the
//      signature verifies (its refusal as is, or InvalidJws "JWS signature verification failed");
//   6. an account that is valid: a deactivated or revoked one answers 401 unauthorized
//      "Account is deactivated", for every request, revocation included, and only after its
//      signature was found good.
// The endpoint then reads the payload with `read_jws_payload`. Nothing here is logged or
// retried, and no lock is held across a verification.

#include <utility>  // before any Asio header

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/engine_state.hpp"
#include "acme/engine/jws_request.hpp"
#include "acme/state/account.hpp"
#include "base/bytes.hpp"

namespace drelm::acme::engine {

struct AuthenticatedRequest {
    ParsedJws jws;
    state::Account account;
};

// Steps 1 to 3: the parsed request, its nonce spent and its URL checked. New-account and
// key-based revocation go on from here with the header's own key.
AcmeResult<ParsedJws> open_request(EngineState& state, base::ByteView body, std::string_view expected_path);

// Steps 4 to 6 for an opened request.
boost::asio::awaitable<AcmeResult<state::Account>> authenticate_kid(EngineState& state, const ParsedJws& jws);

// The whole front for a request signed by an account.
boost::asio::awaitable<AcmeResult<AuthenticatedRequest>> authenticate_kid_request(EngineState& state,
                                                                                  base::ByteView body,
                                                                                  std::string_view expected_path);

}  // namespace drelm::acme::engine
