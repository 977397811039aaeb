/*
 * Builds new ACME orders and turns them into the JSON of their files and back. A new order comes
 * from create_at, with create supplying the current time and a random id. For storage,
 * write_order_file serialises through to_json and hands the result to the record-file helpers; on
 * the way back, parse_order_file runs read_order over the text. Both directions share one table of
 * status names, so a written status reads back as the same enumerator.
 */
#include "acme/state/order.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "acme/state/record_file.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"

namespace drelm::acme::state {
namespace {

constexpr std::string_view kTarget = "drelm_acme::order";
// Indexed by the numeric value of OrderStatus, so the names must stand in the enum's order: Valid
// is 3 and picks "valid". A status added to or moved in the enum needs the same change here.
constexpr std::array<std::string_view, 5> kStatusNames = {"pending", "ready", "processing", "valid", "invalid"};

nlohmann::ordered_json optional_time(const std::optional<base::UtcTime>& time) {
    return time ? nlohmann::ordered_json(base::format_rfc3339(*time)) : nlohmann::ordered_json(nullptr);
}

json::ReadResult<OrderStatus> read_status(const json::Node& node) {
    // The position of the matched name becomes the enumerator; a failed read returns through
    // DRELM_TRY before the cast.
    return static_cast<OrderStatus>(DRELM_TRY(json::read_variant(node, kStatusNames)));
}

}  // namespace

// at() checks the range, so a value cast from outside 0 to 4 throws std::out_of_range instead of
// reading past the table.
std::string_view to_string(OrderStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

std::optional<OrderStatus> order_status_from_string(std::string_view text) {
    const auto index = index_of_name(kStatusNames, text);
    if (!index) return std::nullopt;
    return static_cast<OrderStatus>(*index);
}

Order Order::create(std::string account_id, std::vector<Identifier> identifiers, std::string_view base_url) {
    return create_at(base::UtcTime::now(), base::Uuid::new_v4().to_string(), std::move(account_id), std::move(identifiers), base_url);
}

Order Order::create_at(base::UtcTime now, std::string id, std::string account_id, std::vector<Identifier> identifiers,
                       std::string_view base_url) {
    Order order;
    // Formatted before the next statement moves id away; swapped, the URL could lose its id. A
    // base "B" and id "7" give "B/order/7/finalize", and a base ending in a slash gives two
    // slashes.
    order.finalize = fmt::format("{}/order/{}/finalize", base_url, id);
    order.id = std::move(id);
    order.status = OrderStatus::Pending;
    order.expires = now + std::chrono::seconds(kOrderLifetimeSeconds);
    order.identifiers = std::move(identifiers);
    order.account_id = std::move(account_id);
    order.created_at = now;
    return order;
}

nlohmann::ordered_json to_json(const Order& order) {
    // An ordered_json object keeps insertion order, so the sequence of assignments below is the
    // key order in the file.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = order.id;
    out["status"] = to_string(order.status);
    out["expires"] = base::format_rfc3339(order.expires);
    nlohmann::ordered_json identifiers = nlohmann::ordered_json::array();
    for (const Identifier& identifier : order.identifiers) identifiers.push_back(to_json(identifier));
    out["identifiers"] = std::move(identifiers);
    out["not_before"] = optional_time(order.not_before);
    out["not_after"] = optional_time(order.not_after);
    out["error"] = order.error ? to_json(*order.error) : nlohmann::ordered_json(nullptr);
    out["authorizations"] = order.authorizations;
    out["finalize"] = order.finalize;
    out["certificate"] = order.certificate ? nlohmann::ordered_json(*order.certificate) : nlohmann::ordered_json(nullptr);
    out["account_id"] = order.account_id;
    out["created_at"] = base::format_rfc3339(order.created_at);
    return out;
}

json::ReadResult<Order> read_order(const json::Node& node) {
    Order out;
    // Keep these entries in the sequence in which to_json writes its keys, and change both
    // together: a required key that to_json stopped writing would make newly saved orders
    // unreadable.
    const json::Field fields[] = {
        json::required("id", out.id, json::read_string),
        json::required("status", out.status, read_status),
        json::required("expires", out.expires, json::read_time),
        json::required("identifiers", out.identifiers,
                       [](const json::Node& v) { return json::read_list(v, read_identifier); }),
        json::optional("not_before", out.not_before, json::read_time),
        json::optional("not_after", out.not_after, json::read_time),
        json::optional("error", out.error, read_problem),
        json::required("authorizations", out.authorizations, json::read_string_list),
        json::required("finalize", out.finalize, json::read_string),
        json::optional("certificate", out.certificate, json::read_string),
        json::required("account_id", out.account_id, json::read_string),
        json::required("created_at", out.created_at, json::read_time),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"PersistentOrder", true}, fields));
    return out;
}

base::Result<Order, StateError> parse_order_file(std::string_view text) { return read_record_text<Order>(text, read_order); }

std::filesystem::path order_file_path(const std::filesystem::path& dir, std::string_view id) {
    return record_file_path(dir, id);
}

base::Result<void, StateError> write_order_file(const std::filesystem::path& dir, const Order& order) {
    return write_object_file(dir, order.id, to_json(order), kTarget, "order");
}

}  // namespace drelm::acme::state
