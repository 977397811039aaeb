/*
 * Renders the server's counters and three computed gauges as Prometheus text. A table ties each
 * counter's metric name to a ServerMetrics field, so one loop writes all of those blocks and a
 * second writer adds the gauges. metrics_exposition and the coroutine get_metrics build their text
 * from the same helpers in the same order, counters first. get_metrics checks the API key before
 * it reads any metric, then holds each store's shared lock just long enough for one count.
 */
#include "acme/endpoints/metrics_endpoint.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "acme/endpoints/api_key_auth.hpp"

namespace drelm::acme::endpoints {
namespace {

using http::ServerMetrics;

// The last field is a pointer to member, so a row names a counter without naming an instance. That
// lets the table be constexpr, and write_counters binds it to whichever ServerMetrics it is given.
struct CounterBlock {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    ServerMetrics::Counter ServerMetrics::*member;
};

constexpr std::string_view kCounter = "counter";
constexpr std::string_view kGauge = "gauge";

// Row order is output order. The size must match the rows: a sixteenth row does not compile until
// 15 is raised, but a size raised without a row leaves a null member pointer that write_counters
// would follow.
constexpr std::array<CounterBlock, 15> kCounterBlocks{{
    {"drelm_certificates_issued_total", kCounter, "Total certificates issued", &ServerMetrics::certificates_issued},
    {"drelm_certificates_revoked_total", kCounter, "Total certificates revoked", &ServerMetrics::certificates_revoked},
    {"drelm_orders_created_total", kCounter, "Total orders created", &ServerMetrics::orders_created},
    {"drelm_orders_finalized_total", kCounter, "Total orders finalized successfully",
     &ServerMetrics::orders_finalized},
    {"drelm_orders_failed_total", kCounter, "Total orders that failed during finalization",
     &ServerMetrics::orders_failed},
    {"drelm_challenges_validated_total", kCounter, "Total challenges that passed validation",
     &ServerMetrics::challenges_validated},
    {"drelm_challenges_failed_total", kCounter, "Total challenges that failed validation",
     &ServerMetrics::challenges_failed},
    {"drelm_accounts_created_total", kCounter, "Total accounts created", &ServerMetrics::accounts_created},
    {"drelm_requests_total", kCounter, "Total HTTP requests served", &ServerMetrics::requests},
    {"drelm_errors_total", kCounter, "Total error responses returned", &ServerMetrics::errors},
    {"drelm_challenges_http01_total", kCounter, "Total HTTP-01 challenges attempted",
     &ServerMetrics::challenges_http01},
    {"drelm_challenges_dns01_total", kCounter, "Total DNS-01 challenges attempted", &ServerMetrics::challenges_dns01},
    {"drelm_challenges_tlsalpn01_total", kCounter, "Total TLS-ALPN-01 challenges attempted",
     &ServerMetrics::challenges_tlsalpn01},
    {"drelm_last_issuance_duration_ms", kGauge, "Duration of the most recent certificate issuance in milliseconds",
     &ServerMetrics::last_issuance_duration_ms},
    {"drelm_last_signer_duration_ms", kGauge, "Duration of the most recent signer operation in milliseconds",
     &ServerMetrics::last_signer_duration_ms},
}};

// Name, a pending gauge of 4 for example, fills {0} three times: in the HELP line, the TYPE line
// and the sample "drelm_orders_pending 4". The help text goes in unescaped, so it must hold no
// line break or backslash.
void write_block(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                 std::uint64_t value) {
    fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n\n", name, help, type, value);
}

void write_counters(std::string& out, const ServerMetrics& metrics) {
    for (const CounterBlock& block : kCounterBlocks)
        write_block(out, block.name, block.type, block.help, ServerMetrics::read(metrics.*block.member));
}

void write_gauges(std::string& out, const StoreGauges& gauges) {
    write_block(out, "drelm_accounts_active", kGauge, "Number of active accounts", gauges.accounts_active);
    write_block(out, "drelm_orders_pending", kGauge, "Number of orders with pending status", gauges.orders_pending);
    write_block(out, "drelm_uptime_seconds", kGauge, "Seconds since server start", gauges.uptime_seconds);
}

// 2048 is a starting capacity that spares early reallocations, not a limit; the string grows past
// it when the blocks need more.
std::string start_text() {
    std::string text;
    text.reserve(2048);
    return text;
}

}  // namespace

std::string metrics_exposition(const ServerMetrics& metrics, const StoreGauges& gauges) {
    std::string text = start_text();
    write_counters(text, metrics);
    write_gauges(text, gauges);
    return text;
}

// Both parameters are references kept across suspensions, so the caller must keep the state and
// the headers alive until the coroutine has finished.
boost::asio::awaitable<http::Response> get_metrics(EndpointState& state, const http::Headers& headers) {
    const std::optional<std::string_view> key = presented_api_key(headers);
    if (!key) co_return http::Response::text(401, "API key required for /metrics");
    if (!co_await validate_api_key(state, *key)) co_return http::Response::text(401, "Invalid API key");

    engine::EngineState& engine = state.engine;
    std::string text = start_text();
    // The counters are read before either store lock is awaited, so a scrape is not one snapshot:
    // an order stored during the wait can show in the pending gauge but not in orders_created.
    write_counters(text, engine.metrics);
    StoreGauges gauges;
    {
        // The guard lives to the end of this block, so the accounts lock is released before the
        // orders lock is requested and a scrape never holds both.
        auto guard = co_await engine.accounts.lock.lock_shared();
        gauges.accounts_active = engine.accounts.value->count_with_status(state::AccountStatus::Valid);
    }
    {
        auto guard = co_await engine.orders.lock.lock_shared();
        gauges.orders_pending = engine.orders.value->count_with_status(state::OrderStatus::Pending);
    }
    gauges.uptime_seconds = http::whole_seconds_since(engine.metrics.started_at);
    write_gauges(text, gauges);
    co_return http::Response::with_body(200, "text/plain; version=0.0.4; charset=utf-8", std::move(text));
}

}  // namespace drelm::acme::endpoints
