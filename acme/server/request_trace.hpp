#pragma once
// The per-request trace layer of the main router: a DEBUG event when a request enters
// ("started processing request", with its method and target) and when its reply is ready
// ("finished processing request", with the latency in milliseconds and the status), and for a
// reply of status 500 to 599 also an ERROR event "response failed" (the status as its
// classification, and the latency). Target drelm_acme::server. Request headers and bodies are
// never logged; under the default filter only the ERROR events are written.

#include <utility>  // before any Asio header

#include <boost/asio/awaitable.hpp>

#include "acme/http/http_message.hpp"

namespace drelm::acme::server {

boost::asio::awaitable<http::Response> request_trace_layer(http::Request& request, const http::Handler& next);

}  // namespace drelm::acme::server
