/*
 * Decorates replies on their way out of the handler stack. The layer notes whether the path is an
 * admin one, awaits the inner stack and hands its reply to `add_security_headers`, which changes
 * headers and leaves status and body alone. The layer and the separate policy lookup share one
 * prefix test, so they agree on a path.
 */
#include "acme/http/security_headers.hpp"

#include <array>
#include <utility>

namespace drelm::acme::http {

namespace {

constexpr std::string_view kAdminPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'";
constexpr std::string_view kStrictPolicy = "default-src 'none'; frame-ancestors 'none'";

bool is_admin_path(std::string_view path) { return path.starts_with("/admin"); }

}  // namespace

std::string_view content_security_policy_for(std::string_view path) {
    return is_admin_path(path) ? kAdminPolicy : kStrictPolicy;
}

void add_security_headers(Response& reply, bool admin_path, std::string_view external_url) {
    std::string link = "<";
    link += external_url;
    link += "/directory>;rel=\"index\"";
    // Appending keeps links the handler added, whereas the fixed headers below are set and so
    // replace theirs.
    if (is_valid_header_value(link)) reply.headers.append("link", std::move(link));

    const std::array<std::pair<std::string_view, std::string_view>, 8> headers{{
        {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-XSS-Protection", "0"},
        {"Content-Security-Policy", admin_path ? kAdminPolicy : kStrictPolicy},
        {"Referrer-Policy", "strict-origin-when-cross-origin"},
        {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
        {"Cache-Control", "no-store"},
    }};
    for (const auto& [name, value] : headers) reply.headers.set(name, std::string(value));
    reply.headers.remove("server");
}

Layer security_headers_middleware(std::string external_url) {
    // The URL lives in the closure, not in the coroutine's own frame, and is read after `next`
    // resumes; the layer object must therefore outlive every run it starts.
    return [external_url = std::move(external_url)](Request& request,
                                                    const Handler& next) -> boost::asio::awaitable<Response> {
        // Decided before `next`, which receives the request by mutable reference, so the policy
        // follows the path as it arrived here.
        const bool admin_path = is_admin_path(request.path());
        Response reply = co_await next(request);
        add_security_headers(reply, admin_path, external_url);
        co_return reply;
    };
}

}  // namespace drelm::acme::http
