#pragma once
// The outermost layer of every route: gives each request an identifier, keeps it on the request
// for every later layer and handler, logs the request at DEBUG level and echoes the identifier in
// the reply's `x-request-id`.
//
// A client (or a proxy in front) may bring its own identifier in `x-request-id`: it is kept when
// it is 1 to 128 characters, each an ASCII letter or digit, "-", "_", "." or ":". Anything else
// is never refused, only replaced by a fresh random UUID; the reply names the one used.

#include <utility>  // before any Asio header

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/http/http_message.hpp"

namespace drelm::acme::http {

inline constexpr std::size_t kMaxRequestIdLength = 128;

// Whether a client's `x-request-id` is kept as it is.
bool is_valid_request_id(std::string_view id);

// The identifier for a request: its first `x-request-id` when that is valid, else a fresh UUID
// (version 4, lower-case hyphenated).
std::string request_id_for(const Request& request);

// The layer itself (a `Layer`): sets `request.request_id`, emits the DEBUG event "request"
// (target drelm_acme::server::middleware, fields request_id, method and uri), runs the rest of the
// stack and sets `x-request-id` on its reply, replacing any a handler set.
boost::asio::awaitable<Response> request_id_middleware(Request& request, const Handler& next);

}  // namespace drelm::acme::http
