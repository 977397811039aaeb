#pragma once
// Finding the account a request speaks for. With PostgreSQL configured accounts live only in its
// table; otherwise in the account store. A database that fails to answer is an internal error,
// never "no such account": taken as absent, it would let a known key register a second account.

#include <utility>  // before any Asio header

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/engine_state.hpp"
#include "acme/engine/jws_request.hpp"
#include "acme/state/account.hpp"
#include "db/records.hpp"

namespace drelm::acme::engine {

// An account row as the engine works with it. Status "valid" is valid, "revoked" revoked, and
// every other text, unknown ones included, deactivated: a status the server cannot read never
// authorizes anything. The jwk column is read as a key; the account has none when the column is
// empty or does not read. The binding and the orders URL are left empty.
state::Account account_from_row(const db::StoredAccount& row);

// By id: the database's row (an id that is not a UUID names no account) or the store's entry.
// Internal "Failed to look up account: {}" when the database fails.
boost::asio::awaitable<AcmeResult<std::optional<state::Account>>> find_account_by_id(EngineState& state,
                                                                                     std::string_view id);
// By the thumbprint of the account's key; errors as above.
boost::asio::awaitable<AcmeResult<std::optional<state::Account>>> find_account_by_thumbprint(
    EngineState& state, std::string_view thumbprint);

}  // namespace drelm::acme::engine
