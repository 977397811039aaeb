#pragma once
// ACME orders (RFC 8555 section 7.1.3) as the server keeps them, and the order file
// `orders/<id>.json` that holds one of them.
//
// The order file is the record's twelve fields under their own names, in declaration order:
// times as RFC 3339 text in UTC, absent optional values as null (but a problem without
// subproblems, and a subproblem without identifier, leave those members out).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/state/json_record.hpp"
#include "acme/state/problem.hpp"
#include "acme/state/state_error.hpp"
#include "base/file.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace drelm::acme::state {

enum class OrderStatus : std::uint8_t { Pending, Ready, Processing, Valid, Invalid };

// "pending", "ready", "processing", "valid", "invalid".
std::string_view to_string(OrderStatus status);
std::optional<OrderStatus> order_status_from_string(std::string_view text);
// Valid and invalid orders never change again.
inline bool is_final(OrderStatus status) { return status == OrderStatus::Valid || status == OrderStatus::Invalid; }

// How long a new order lives.
inline constexpr std::int64_t kOrderLifetimeSeconds = 604'800;

struct Order {
    std::string id;  // UUID version 4, lower-case hyphenated; also the name of the order's file
    OrderStatus status = OrderStatus::Pending;
    base::UtcTime expires;
    std::vector<Identifier> identifiers;
    std::optional<base::UtcTime> not_before;
    std::optional<base::UtcTime> not_after;
    std::optional<Problem> error;
    std::vector<std::string> authorizations;  // authorization URLs
    std::string finalize;                     // the finalize URL
    std::optional<std::string> certificate;   // the certificate URL, once issued
    std::string account_id;
    base::UtcTime created_at;

    // A new pending order under a fresh id: created now, expiring 7 days later, its finalize URL
    // "{base_url}/order/{id}/finalize" (the base URL used as given).
    static Order create(std::string account_id, std::vector<Identifier> identifiers, std::string_view base_url);
    // The same from a given clock reading and id.
    static Order create_at(base::UtcTime now, std::string id, std::string account_id,
                           std::vector<Identifier> identifiers, std::string_view base_url);

    bool operator==(const Order&) const = default;
};

// The order file holds exactly the fields of `Order`.
using PersistentOrder = Order;

nlohmann::ordered_json to_json(const Order& order);
// Reads an order file's document (also accepted as an array of the twelve values in order).
json::ReadResult<Order> read_order(const json::Node& node);
// The text of one order file; the error (Damaged) names the fault and its line and column.
base::Result<Order, StateError> parse_order_file(std::string_view text);

// `dir`/"<id>.json".
std::filesystem::path order_file_path(const std::filesystem::path& dir, std::string_view id);
// Writes the order's file into `dir`, replacing an older one in one step. Logs DEBUG
// "Saved order {} to {}" on success; failures are returned, not logged.
base::Result<void, StateError> write_order_file(const std::filesystem::path& dir, const Order& order);

}  // namespace drelm::acme::state
