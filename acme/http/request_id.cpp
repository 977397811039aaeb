/*
 * Settles one identifier per request and carries it both ways through the handler stack. The
 * incoming header either passes a length and character check or gives way to a new UUID. The layer
 * logs the result and stores it on the request before the inner stack runs, then writes the same
 * string to the reply.
 */
#include "acme/http/request_id.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/uuid.hpp"

namespace drelm::acme::http {

namespace {

constexpr std::string_view kTarget = "drelm_acme::server::middleware";

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
}

}  // namespace

bool is_valid_request_id(std::string_view id) {
    return !id.empty() && id.size() <= kMaxRequestIdLength && std::all_of(id.begin(), id.end(), is_id_char);
}

std::string request_id_for(const Request& request) {
    const auto given = request.headers.get("x-request-id");
    if (given && is_valid_request_id(*given)) return std::string(*given);
    return base::Uuid::new_v4().to_string();
}

boost::asio::awaitable<Response> request_id_middleware(Request& request, const Handler& next) {
    std::string id = request_id_for(request);
    base::log::debug(kTarget, "request", {{"request_id", id}, {"method", request.method}, {"uri", request.target}});
    request.request_id = id;
    Response reply = co_await next(request);
    // Reached only when `next` returns: an exception from the inner stack passes straight through,
    // and no reply is labelled here.
    reply.headers.set("x-request-id", std::move(id));
    co_return reply;
}

}  // namespace drelm::acme::http
