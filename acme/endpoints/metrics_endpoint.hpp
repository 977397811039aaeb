#pragma once
// GET `/metrics`: the server's counters, the active accounts, the pending orders and the uptime
// in the Prometheus text exposition format 0.0.4, for a caller with an API key of any scope.
//
//   no key presented         401 "API key required for /metrics"   (text/plain; charset=utf-8)
//   key refused              401 "Invalid API key"
//   key accepted             200, "text/plain; version=0.0.4; charset=utf-8", 18 blocks of
//                            "# HELP name text\n# TYPE name counter|gauge\nname value\n\n"
//
// The 401 replies carry no authentication challenge. A scrape takes the account and order
// stores' read locks one after the other and counts under them, copying nothing.

#include <utility>  // before any Asio header

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"
#include "acme/http/server_metrics.hpp"

namespace drelm::acme::endpoints {

boost::asio::awaitable<http::Response> get_metrics(EndpointState& state, const http::Headers& headers);

// The values of a scrape that do not live in the counters.
struct StoreGauges {
    std::uint64_t accounts_active = 0;  // accounts whose status is valid
    std::uint64_t orders_pending = 0;   // orders whose status is pending
    std::uint64_t uptime_seconds = 0;
};

// The exposition text of the counters (each read once, in block order) and `gauges`.
std::string metrics_exposition(const http::ServerMetrics& metrics, const StoreGauges& gauges);

}  // namespace drelm::acme::endpoints
