#pragma once
// New order (RFC 8555 section 7.4): the order an account asks for, with one authorization per
// identifier, each offering its challenges.
//
// Every identifier is put into its one form where it enters (identifier_name.hpp): a DNS name
// becomes lower-case A-labels ("*." kept), an IP address its canonical text (white space around
// it removed). The order lists these forms, so that the request check, CAA and the certificate
// all see the names the authorizations were proven for. The request is refused, in this order,
//   - when it is no order request (InvalidJws "Invalid JSON payload: ..."), or asks for a
//     validity of its own ("notBefore" / "notAfter"; Malformed, since they cannot be honoured);
//   - when two identifiers are one (Malformed "Duplicate identifier in order: {type} {value}",
//     the later one as sent): the same type and form, or, for an identifier that has no form,
//     the same type and the same value lower-cased;
//   - when the domain policy refuses one of them (its error, for the first refused);
//   - when an identifier, in request order, has no form (its Malformed error, or "Unsupported
//     identifier type: {}"), or is a wildcard while wildcards are off (RejectedIdentifier).
// An identifier for which the account holds a valid pre-authorization that has not expired
// reuses it; every other one gets a new authorization. An order whose every authorization is so
// reused starts ready. All of this runs under the write lock of the authorization maps, and the
// order is stored under the order store's lock taken inside it.
//
// With PostgreSQL configured the order, its new authorizations and their challenges are also
// written there once the locks are released, best effort: a failure is logged at WARN and leaves
// the answer unchanged. Log target `drelm_acme::server::processing`.

#include <utility>  // before any Asio header

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/authorization.hpp"
#include "acme/engine/challenge.hpp"
#include "acme/engine/engine_state.hpp"
#include "acme/engine/jws_request.hpp"
#include "acme/state/order.hpp"
#include "base/bytes.hpp"
#include "base/time.hpp"

namespace drelm::acme::engine {

// The stored order, or the error of the first check that refused the request.
boost::asio::awaitable<AcmeResult<state::Order>> process_new_order(EngineState& state, base::ByteView body);

// ---- shared with pre-authorization ----

// What the database is given of a new authorization.
struct PendingAuthorizationRow {
    std::string authz_id;
    std::string identifier_type;
    std::string identifier_value;
    base::UtcTime expires;
    bool wildcard = false;
    std::vector<PendingChallengeRow> challenges;
};
PendingAuthorizationRow pending_authorization_row(const Authorization& authz);

// The names the WARN lines give the rows: "Failed to persist {noun} {id} to DB: {error}".
struct PersistNouns {
    std::string_view authorization;
    std::string_view challenge;
};

// Writes the authorization row (under the order's row, or under none for a pre-authorization)
// and then each of its challenge rows; a failed authorization row skips its challenges, a failed
// challenge row only itself. Failures are logged, never returned.
boost::asio::awaitable<void> persist_authorization_row(EngineState& state, const PendingAuthorizationRow& row,
                                                       std::optional<std::string> order_row_id,
                                                       const PersistNouns& nouns);

// RejectedIdentifier "Wildcard certificates are disabled. Contact administrator to enable."
AcmeError wildcards_disabled();

}  // namespace drelm::acme::engine
