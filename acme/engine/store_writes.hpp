#pragma once
// How the engine changes the file stores without holding a store lock across a disk flush, and
// without flushing on a thread that serves requests: each record's file is written on the
// blocking pool with no lock held, and only then is the store's exclusive lock taken, briefly,
// to put the written record into memory. Changes of different orders therefore reach the disk
// side by side, where the file system's journal merges their flushes.
//
// A record whose file could not be written is reported (the store has logged it at ERROR) and
// memory keeps what it held, as with the stores' own `create` and `update`.

#include <utility>  // before any Asio header: Boost 1.74 with g++ 12 needs it

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/engine_state.hpp"
#include "acme/state/account.hpp"
#include "acme/state/cert_store.hpp"
#include "acme/state/order.hpp"
#include "acme/state/order_store.hpp"
#include "acme/state/state_error.hpp"
#include "base/result.hpp"

namespace drelm::acme::engine {

// A copy of the stored order, read under the store's shared lock.
boost::asio::awaitable<std::optional<state::Order>> read_order(EngineState& state, std::string_view id);

// Stores `order`. The caller holds the order's turn (`state.order_writes`), taken before it read
// the order it changed, and no store lock. An update equal to the stored order writes nothing.
// A caller that answers with the order keeps its own copy: the stored one is not copied back.
boost::asio::awaitable<base::Result<void, state::StateError>> save_order(EngineState& state, state::Order order,
                                                                         state::OrderChange kind);

// Keeps a bundle under `id`, a fresh id or one only its caller writes (an order's certificate,
// written once by the finalization that moved the order to processing). No store lock held.
boost::asio::awaitable<base::Result<void, state::StateError>> save_certificate(EngineState& state, std::string id,
                                                                               state::PersistentCertBundle bundle);

// Stores a new account under its fresh id. No store lock held.
boost::asio::awaitable<base::Result<state::Account, state::StateError>> save_new_account(EngineState& state,
                                                                                         state::Account account);

// Replaces a stored account while the caller holds the account store's exclusive lock (a
// check-and-set on accounts, which are changed rarely): the file on the blocking pool, then the
// maps. An update equal to the stored account writes nothing.
boost::asio::awaitable<base::Result<state::Account, state::StateError>> replace_account_locked(EngineState& state,
                                                                                               state::Account account);

}  // namespace drelm::acme::engine
