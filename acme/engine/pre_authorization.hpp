#pragma once
// Pre-authorization (RFC 8555 section 7.4.1): an authorization an account asks for one
// identifier, before and apart from any order. It is judged like an identifier of a new order:
// put into its one form (identifier_name.hpp), checked against the domain policy, refused when it
// has no form or is a wildcard while wildcards are off. The authorization belongs to no order
// (its `order_id` is empty) but records the account; once valid and while unexpired, a new
// order of that account for the same identifier uses it instead of a new one.
//
// It is stored in the authorization maps (under their write lock, for the insert alone); with
// PostgreSQL configured its row (with no order) and its challenge rows are also written, best
// effort: a failure is logged at WARN and leaves the answer unchanged. Log target
// `drelm_acme::server::processing`.

#include <utility>  // before any Asio header

#include <boost/asio/awaitable.hpp>

#include "acme/engine/authorization.hpp"
#include "acme/engine/engine_state.hpp"
#include "acme/engine/jws_request.hpp"
#include "base/bytes.hpp"

namespace drelm::acme::engine {

// The stored authorization with its challenges, or the error of the first check that refused it.
boost::asio::awaitable<AcmeResult<Authorization>> process_new_authz(EngineState& state, base::ByteView body);

}  // namespace drelm::acme::engine
