#pragma once
// The admin access layer in front of the admin dashboard and its JSON API. A request gets in by
// one of three ways, tried in this order:
//   1. a valid session cookie "drelm_admin_session" (no new cookie is issued);
//   2. "Authorization: Bearer <token>" whose SHA-256 equals the configured digest;
//   3. "Authorization: Basic ..." with the admin user and password.
// The last two hand the client a fresh session cookie, so a browser that logged in once keeps
// working from it. Otherwise the interface answers as if it did not exist (404), except that
// browsers are sent to the login page and API clients are asked for Basic credentials where
// those are configured. Digests, user names and MACs are compared in constant time; no password,
// token, cookie or `Authorization` value ever reaches a log line.

#include <utility>  // before any Asio header

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "acme/http/admin_credentials.hpp"
#include "acme/http/http_message.hpp"
#include "acme/http/session_token.hpp"

namespace drelm::acme::http {

struct AdminAuthSettings {
    // Lower-case hexadecimal SHA-256 digest (64 digits) of the admin bearer token.
    std::optional<std::string> admin_token;
    std::optional<AdminCredentials> admin_credentials;
    // Made once at start-up (`SessionKey::generate()`), never stored.
    SessionKey session_key;
};

struct AdminAuthOptions {
    // A TLS certificate is configured: issued cookies carry "; Secure".
    bool tls_configured = false;
    // Where Argon2 runs (the server's blocking pool); unset, on the request's thread.
    std::optional<boost::asio::any_io_executor> blocking{};
    // The wall clock in Unix seconds, for issuing cookies and judging their age; tests hand in
    // their own.
    std::function<std::uint64_t()> unix_now = unix_seconds_now;
};

// The 404 of the admin interface: the HTML not-found page for a browser, else "application/json"
// {"type":"urn:ietf:params:acme:error:malformed","detail":"The request URL was not found"}.
Response admin_not_found_reply(const Request& request);

// The layer; `settings` must outlive every request it serves.
Layer admin_auth_middleware(const AdminAuthSettings& settings, AdminAuthOptions options = {});

}  // namespace drelm::acme::http
