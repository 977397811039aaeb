#pragma once
// The order resources (RFC 8555 section 7.4): new order, the order itself, the account's order
// list and finalization. Each handler issues one nonce before it looks at the request and puts it
// on its reply, success or problem; a POST whose Content-Type is not application/jose+json is
// refused with 415. An order reply carries `Retry-After` "30" while the order is processing.
//
// Reads are POST-as-GET through the engine's front, signed for the URL as requested (query
// included) by a valid account, and only the owner may read (owned_resources.hpp).

#include <utility>  // before any Asio header

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"

namespace drelm::acme::endpoints {

// Order URLs per page of the order list, and the step of its cursor.
inline constexpr std::size_t kOrdersPerPage = 100;

// POST /new-order: 201, `location` the order URL, the order object; counted in `orders_created`.
boost::asio::awaitable<http::Response> new_order(EndpointState& state, const http::Request& request);

// POST /order/{id}: 200 with the order object (no `location`).
boost::asio::awaitable<http::Response> get_order(EndpointState& state, std::string id, const http::Request& request);

// POST /acct/{id}/orders[?cursor=N]: 200 with {"orders":[...]}, the URLs of the account's orders
// from the cursor on, at most 100, and, when more follow, `Link` <.../orders?cursor=N+100>;
// rel="next". A cursor that is not a decimal count is Malformed "Invalid cursor".
boost::asio::awaitable<http::Response> list_account_orders(EndpointState& state, std::string id,
                                                           const http::Request& request);

// POST /order/{id}/finalize: 200 (not 201), `location` the order URL, the order object. Counts
// `orders_failed` for a refusal, `orders_finalized` and `certificates_issued` for an order that
// came back valid, whose finalization's duration becomes `last_issuance_duration_ms`.
boost::asio::awaitable<http::Response> finalize_order(EndpointState& state, std::string id,
                                                      const http::Request& request);

// The `cursor` of an order-list query: 0 without a query or without the parameter, the number
// when its value is 1 to 19 decimal digits, nothing for any other value or for the parameter
// given twice.
std::optional<std::size_t> parse_cursor(std::optional<std::string_view> query);

}  // namespace drelm::acme::endpoints
