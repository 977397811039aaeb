#pragma once
// The resources an account reads and changes after the request front has authenticated it
// (RFC 8555 sections 7.1.2.1, 7.4.2, 7.5, 7.5.2): its orders, its order list, its
// authorizations and its certificates. Only the owner may read or change one:
//   - an order and its certificate belong to the order's account (a certificate is stored under
//     its order's id; a certificate whose order is no longer held has no owner to show);
//   - an authorization to its order's account, or, for a pre-authorization, to the account that
//     made it;
//   - an order list to the account in its path.
// Anyone else is refused with Unauthorized "Account does not own this order" (or
// authorization, certificate, account), after the not-found answer for an id that names nothing.
//
// Deactivating an authorization (pending or valid only) also invalidates its challenges that
// are pending or processing and the order behind it when that order is pending or ready, so that
// the order can never be finalized. The order is invalidated first: when its store cannot keep
// the change, nothing is deactivated and the request fails. With PostgreSQL configured the
// authorization, challenge and order statuses are mirrored afterwards, best effort (WARN, target
// `drelm_acme::server::processing`), as challenge processing mirrors its own.
//
// Locks: the authorization maps' before the order store's; the order store's and the certificate
// store's one after the other. Records leave them as copies.

#include <utility>  // before any Asio header

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/authorization.hpp"
#include "acme/engine/engine_state.hpp"
#include "acme/engine/jws_request.hpp"
#include "acme/state/account.hpp"
#include "acme/state/cert_store.hpp"
#include "acme/state/order.hpp"

namespace drelm::acme::engine {

// OrderNotFound (the id), or the refusal above.
boost::asio::awaitable<AcmeResult<state::Order>> read_owned_order(EngineState& state, std::string_view order_id,
                                                                 const state::Account& reader);

// The ids of the account's orders, in the order store's order (stable from one request to the
// next). Unauthorized "Account does not own this account" when `reader` is another account.
boost::asio::awaitable<AcmeResult<std::vector<std::string>>> list_owned_order_ids(EngineState& state,
                                                                                 std::string_view account_id,
                                                                                 const state::Account& reader);

// The authorization with its challenges as they stand; AuthorizationNotFound (the id), or the
// refusal above.
boost::asio::awaitable<AcmeResult<Authorization>> read_owned_authorization(EngineState& state,
                                                                          std::string_view authz_id,
                                                                          const state::Account& reader);

// The stored bundle; CertificateNotFound (the id), or the refusal above.
boost::asio::awaitable<AcmeResult<state::PersistentCertBundle>> read_owned_certificate(EngineState& state,
                                                                                      std::string_view certificate_id,
                                                                                      const state::Account& reader);

// The authorization as deactivated. Refusals: AuthorizationNotFound, the owner refusal, Malformed
// "Cannot deactivate authorization in {Status} state" ("Deactivated", "Invalid", "Expired",
// "Revoked"), Internal "Failed to invalidate order {id}: {}".
boost::asio::awaitable<AcmeResult<Authorization>> deactivate_owned_authorization(EngineState& state,
                                                                                std::string_view authz_id,
                                                                                const state::Account& requester);

// "Pending", "Valid", "Invalid", "Deactivated", "Expired", "Revoked": a status as messages name it.
std::string_view status_name(AuthorizationStatus status);

}  // namespace drelm::acme::engine
