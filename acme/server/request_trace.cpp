/*
 * Wraps the rest of the handler chain, measures it with a monotonic clock so that a change of the
 * system time cannot distort the latency, and passes the reply on unchanged.
 */
#include "acme/server/request_trace.hpp"

#include <chrono>
#include <cstdint>

#include "base/log.hpp"

namespace drelm::acme::server {
namespace {

namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::server";

}  // namespace

boost::asio::awaitable<http::Response> request_trace_layer(http::Request& request, const http::Handler& next) {
    const auto started = std::chrono::steady_clock::now();
    // Both are views into the request, so the inner handlers must not reassign its method or
    // target before the last log call has read them.
    const std::string_view method = request.method;
    const std::string_view uri = request.target;
    log::debug(kTarget, "started processing request", {{"method", method}, {"uri", uri}});
    http::Response reply = co_await next(request);
    const auto latency = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    log::debug(kTarget, "finished processing request",
               {{"method", method}, {"uri", uri}, {"latency", latency}, {"status", reply.status}});
    // Both bounds are included: 500 and 599 are logged, 499 and 600 are not.
    if (reply.status >= 500 && reply.status <= 599)
        log::error(kTarget, "response failed",
                   {{"method", method}, {"uri", uri}, {"classification", reply.status}, {"latency", latency}});
    co_return reply;
}

}  // namespace drelm::acme::server
