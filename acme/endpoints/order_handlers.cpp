/*
 * Serves the order resources as coroutines of one shape: issue a nonce, check the request, call
 * the engine, then turn its result into order JSON or a problem reply. new_order and
 * finalize_order check just the media type here and pass the raw body on to the engine. get_order
 * and list_account_orders first go through accept_account_request and hand the account it yields
 * to the engine's owned-resource reads. The counters in the shared engine state are updated once
 * the engine's result is known.
 */
#include "acme/endpoints/order_handlers.hpp"

#include <charconv>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/endpoints/acme_objects.hpp"
#include "acme/endpoints/acme_post.hpp"
#include "acme/endpoints/acme_reply.hpp"
#include "acme/engine/finalization.hpp"
#include "acme/engine/new_order.hpp"
#include "acme/engine/owned_resources.hpp"

namespace drelm::acme::endpoints {
namespace {

using engine::AcmeError;

// The order object with the header fields given, and `Retry-After` while it is processing.
http::Response order_reply(state::Order order, std::uint16_t status, std::vector<http::HeaderField> headers) {
    // The status is read before the order is moved into the JSON response, since a moved-from
    // order must not be relied on afterwards.
    const bool processing = order.status == state::OrderStatus::Processing;
    http::Response reply = with_reply_headers(order_json_response(std::move(order)), status, std::move(headers));
    if (processing) reply.headers.set("Retry-After", "30");
    return reply;
}

// The order list's page from `start`, with its `Link` to the next page when more follow.
http::Response orders_page(const EndpointState& state, std::string_view account_id,
                           const std::vector<std::string>& order_ids, std::size_t start, const std::string& nonce) {
    nlohmann::ordered_json urls = nlohmann::ordered_json::array();
    // The start comes from the client and may lie past the end; then end equals start, which gives
    // an empty page and no link. With 101 ids, start 0 ends at 100 and links cursor=100, while
    // start 100 ends at min(101, 200) = 101 and links nothing. Testing start against the size
    // first also keeps a huge cursor from overflowing the addition.
    const std::size_t end = start < order_ids.size() ? std::min(order_ids.size(), start + kOrdersPerPage) : start;
    for (std::size_t i = start; i < end; ++i) urls.push_back(order_url(state, order_ids[i]));
    nlohmann::ordered_json body;
    body["orders"] = std::move(urls);
    http::Response reply = json_reply(200, body.dump(), {{"content-type", "application/json"}, {"Replay-Nonce", nonce}});
    if (end < order_ids.size()) {
        const std::string link = "<" + orders_url(state, account_id) + "?cursor=" + std::to_string(end) + ">;rel=\"next\"";
        // A link the external URL makes unsendable is left out, not turned into a failure.
        if (http::is_valid_header_value(link)) reply.headers.set("Link", link);
    }
    return reply;
}

}  // namespace

std::optional<std::size_t> parse_cursor(std::optional<std::string_view> query) {
    if (!query) return 0;
    std::optional<std::size_t> cursor;
    std::string_view rest = *query;
    while (true) {
        const std::size_t amp = rest.find('&');
        // Without a further '&', amp is npos and substr takes the rest of the query as the last
        // pair.
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        // Names are compared as sent, without percent-decoding, and other parameters are skipped.
        // A bare "cursor" with no '=' matches here too, because substr up to npos is the whole
        // pair, and is refused on the next line.
        if (pair.substr(0, eq) == "cursor") {
            if (cursor || eq == std::string_view::npos) return std::nullopt;
            const std::string_view value = pair.substr(eq + 1);
            // The largest 19-digit number, 9999999999999999999, is below 2^64, so from_chars
            // cannot overflow a 64-bit size_t and its result needs no check. Leading zeros count
            // as digits: "007" gives 7.
            if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string_view::npos)
                return std::nullopt;
            std::size_t number = 0;
            std::from_chars(value.data(), value.data() + value.size(), number);
            cursor = number;
        }
        // This exit must come before remove_prefix: npos + 1 wraps to 0, which would remove
        // nothing and repeat the same pair for ever.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return cursor.value_or(0);
}

boost::asio::awaitable<http::Response> new_order(EndpointState& state, const http::Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    if (auto refused = refuse_unsupported_media_type(request, nonce)) co_return std::move(*refused);
    auto order = co_await engine::process_new_order(state.engine, base::as_bytes(request.body));
    if (!order) co_return acme_error_response(order.error(), nonce);
    http::ServerMetrics::increment(state.engine.metrics.orders_created);
    // The URL is built before the order is moved from, as the id would be unreliable afterwards.
    const std::string location = order_url(state, order->id);
    co_return order_reply(std::move(order).value(), 201,
                          {{"content-type", "application/json"}, {"location", location}, {"Replay-Nonce", nonce}});
}

// The id is taken by value, so the coroutine owns it across its suspensions; the state and the
// request are references the caller must keep alive.
boost::asio::awaitable<http::Response> get_order(EndpointState& state, std::string id, const http::Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    auto front = co_await accept_account_request(state, request, nonce);
    // The error is already a complete reply, unlike an engine error, which acme_error_response
    // still has to convert.
    if (!front) co_return std::move(front).error();
    auto order = co_await engine::read_owned_order(state.engine, id, front->account);
    if (!order) co_return acme_error_response(order.error(), nonce);
    co_return order_reply(std::move(order).value(), 200, {{"content-type", "application/json"}, {"Replay-Nonce", nonce}});
}

boost::asio::awaitable<http::Response> list_account_orders(EndpointState& state, std::string id,
                                                           const http::Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    auto front = co_await accept_account_request(state, request, nonce);
    if (!front) co_return std::move(front).error();
    // The cursor is parsed after the account check and before the lookup, so a request that fails
    // both checks gets the account problem, and a bad cursor costs no read of the order list.
    const auto cursor = parse_cursor(request.query());
    if (!cursor) co_return acme_error_response(AcmeError::malformed("Invalid cursor"), nonce);
    auto ids = co_await engine::list_owned_order_ids(state.engine, id, front->account);
    if (!ids) co_return acme_error_response(ids.error(), nonce);
    co_return orders_page(state, id, *ids, *cursor, nonce);
}

boost::asio::awaitable<http::Response> finalize_order(EndpointState& state, std::string id,
                                                      const http::Request& request) {
    http::ServerMetrics& metrics = state.engine.metrics;
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    if (auto refused = refuse_unsupported_media_type(request, nonce)) co_return std::move(*refused);
    const auto started = std::chrono::steady_clock::now();
    auto order = co_await engine::process_finalize(state.engine, id, base::as_bytes(request.body));
    if (!order) {
        // Every engine error counts, a reused nonce included. A 415 has returned before this point
        // and changes no counter.
        http::ServerMetrics::increment(metrics.orders_failed);
        co_return acme_error_response(order.error(), nonce);
    }
    // An order that comes back in another status is still answered with 200, but counts neither as
    // finalized nor as failed and leaves the last duration as it was.
    if (order->status == state::OrderStatus::Valid) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        http::ServerMetrics::increment(metrics.orders_finalized);
        http::ServerMetrics::increment(metrics.certificates_issued);
        http::ServerMetrics::set_duration(metrics.last_issuance_duration_ms, took);
    }
    const std::string location = order_url(state, order->id);
    co_return order_reply(std::move(order).value(), 200,
                          {{"content-type", "application/json"}, {"location", location}, {"Replay-Nonce", nonce}});
}

}  // namespace drelm::acme::endpoints
