/*
 * Stands between the router and the admin handlers and lets a request through only after a session
 * cookie, a bearer token or Basic credentials have matched. The coroutine settles on one admission
 * result first, and the refusal branches and the issuing of a cookie both depend on it. A refused
 * request never reaches the wrapped handler. Settings are shared by reference between requests,
 * while the options live inside the returned layer.
 */
#include "acme/http/admin_auth.hpp"

#include <openssl/evp.h>

#include <array>

#include "acme/http/client_address.hpp"
#include "acme/http/header_text.hpp"
#include "acme/http/not_found.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"

namespace drelm::acme::http {

namespace {

constexpr std::string_view kTarget = "drelm_acme::server::middleware";
constexpr std::string_view kBearerScheme = "Bearer ";
constexpr std::string_view kBasicScheme = "Basic ";

// Yields 64 hex digits for the 32 digest bytes, the form in which the configured token digest is
// held, so the two texts can be compared directly.
std::string sha256_hex(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return base::hex_encode(digest);
}

Response authentication_required() {
    Response reply = Response::json(401, R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Authentication required"})");
    reply.headers.set("www-authenticate", R"(Basic realm="DRELM Admin")");
    return reply;
}

// How a request got in: by its cookie (which it keeps), or by a token or credentials (which earn
// it a new cookie).
enum class Admission { Refused, Cookie, Credentials };

// The token's presence is tested first because the last operand dereferences it. Everything after
// the single space is hashed, so "Bearer  x" hashes " x" with its leading space and fails.
bool bearer_matches(std::string_view authorization, const AdminAuthSettings& settings) {
    return settings.admin_token && authorization.starts_with(kBearerScheme) &&
           base::constant_time_equal(sha256_hex(authorization.substr(kBearerScheme.size())), *settings.admin_token);
}

}  // namespace

Response admin_not_found_reply(const Request& request) {
    if (accepts_html(request))
        return Response::with_body(404, "text/html; charset=utf-8",
                                   render_not_found_page("Not Found", 404, "The requested page was not found."));
    return Response::json(404, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"The request URL was not found"})");
}

Layer admin_auth_middleware(const AdminAuthSettings& settings, AdminAuthOptions options) {
    // The captures live in the lambda object, not in the coroutine frame, so the layer has to stay
    // alive until the coroutines it started have finished.
    return [&settings, options = std::move(options)](Request& request,
                                                     const Handler& next) -> boost::asio::awaitable<Response> {
        // This comes before the cookie check: with neither secret configured, even a valid session
        // cookie gets the 404.
        if (!settings.admin_token && !settings.admin_credentials) {
            base::log::warn(kTarget, "Admin access denied: no admin_token or admin_credentials configured");
            co_return admin_not_found_reply(request);
        }
        const auto authorization = visible_header(request.headers, "authorization");
        Admission admission = Admission::Refused;
        // A valid cookie ends the search, so a wrong Authorization value sent beside it is neither
        // checked nor logged.
        if (session_cookie_valid(request.headers, settings.session_key, options.unix_now())) {
            admission = Admission::Cookie;
        } else if (authorization && bearer_matches(*authorization, settings)) {
            admission = Admission::Credentials;
        } else if (authorization && settings.admin_credentials && authorization->starts_with(kBasicScheme)) {
            // Argon2 runs on the blocking pool; the statement form keeps the awaited call out of a
            // condition, where g++ 12 mishandles the temporaries of a co_await.
            const bool matched =
                co_await basic_authorization_matches_on(options.blocking, *authorization, *settings.admin_credentials);
            if (matched) admission = Admission::Credentials;
        }
        if (admission == Admission::Refused) {
            // The order matters: a browser is redirected even when it sent wrong credentials, and
            // without a warning. An API client with no Authorization gets the 401, and one whose
            // value failed gets the warning and the 404.
            if (settings.admin_credentials && accepts_html(request)) co_return Response::empty(307, "/admin/login");
            if (settings.admin_credentials && !authorization) co_return authentication_required();
            if (authorization)
                base::log::warn(kTarget, "Admin access denied: invalid credentials from {}", client_ip_from_headers(request));
            co_return admin_not_found_reply(request);
        }
        Response reply = co_await next(request);
        if (admission == Admission::Credentials) {
            std::string cookie = session_cookie(create_session_token(settings.session_key, options.unix_now()), options.tls_configured);
            // The cookie is appended, not set, so cookies from the handler survive. A value unfit
            // for a header is dropped and the reply still goes out.
            if (is_valid_header_value(cookie)) reply.headers.append("set-cookie", std::move(cookie));
        }
        co_return reply;
    };
}

}  // namespace drelm::acme::http
