/*
 * Wraps the next handler in a coroutine that counts the reply's status once it is ready; if the
 * handler throws, nothing is counted here.
 */
#include "acme/http/reply_counting.hpp"

namespace drelm::acme::http {
namespace {

boost::asio::awaitable<Response> counted(ServerMetrics& metrics, Request& request, const Handler& next) {
    Response reply = co_await next(request);
    metrics.count_reply(reply.status);
    co_return reply;
}

}  // namespace

Layer reply_counting_layer(ServerMetrics& metrics) {
    return [&metrics](Request& request, const Handler& next) { return counted(metrics, request, next); };
}

}  // namespace drelm::acme::http
