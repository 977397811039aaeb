#pragma once
// The layer inside the request-identifier one on every route: browser-hardening headers, the
// ACME `Link` to the directory (RFC 8555 section 7.1) on every reply, and no `Server` header.
//
// The eight headers, in this order, each replacing one of the same name a handler set (so a
// handler's `Cache-Control` always gives way to "no-store"):
//   Strict-Transport-Security, X-Frame-Options, X-Content-Type-Options, X-XSS-Protection,
//   Content-Security-Policy, Referrer-Policy, Permissions-Policy, Cache-Control.
// The admin pages (any path beginning "/admin") get a policy that lets their own scripts and
// styles run; every other path gets "default-src 'none'".

#include <string>
#include <string_view>

#include "acme/http/http_message.hpp"

namespace drelm::acme::http {

// The policy for a request path (without its query).
std::string_view content_security_policy_for(std::string_view path);

// What the layer does to a reply: appends `link: <{external_url}/directory>;rel="index"` beside
// the handler's own links (skipped when that is no valid header value), sets the eight headers
// with the policy `admin_path` chooses, and removes every `Server` header.
void add_security_headers(Response& reply, bool admin_path, std::string_view external_url);

// The layer, for the server's external URL (held without a trailing "/").
Layer security_headers_middleware(std::string external_url);

}  // namespace drelm::acme::http
