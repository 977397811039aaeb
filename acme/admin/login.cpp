/*
 * Serves the login page, checks the submitted form and answers the logout. A submission ends
 * either in a redirect carrying a freshly made session cookie or in a warning and the page again,
 * with the escaped error put in place of a marker in the embedded HTML. Configuration, session
 * key, clock and blocking pool come in through the context, so nothing is remembered here between
 * requests.
 */
#include "acme/admin/login.hpp"

#include "acme/admin/embedded_pages.hpp"
#include "acme/http/admin_credentials.hpp"
#include "acme/http/session_token.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::admin {

namespace {

constexpr std::string_view kTarget = "drelm_acme::server::admin";
constexpr std::string_view kErrorSlot = "<!--login-error-->";
constexpr std::size_t kLoggedNameCharacters = 32;

// Both quote characters are escaped too, so the result also fits inside a quoted attribute.
std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The first `count` characters (code points, not bytes) of UTF-8 `text`.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        const auto c = base::decode_utf8_char(text.substr(at));
        // A byte that does not decode counts as one character, so the loop moves forward even
        // through broken UTF-8.
        at += c ? c->length : 1;
    }
    return text.substr(0, std::min(at, text.size()));
}

http::Response page(std::string_view error) {
    return http::Response::with_body(200, "text/html; charset=utf-8", login_page_html(error));
}

}  // namespace

std::string login_page_html(std::string_view error) {
    std::string html(embedded::login_page());
    if (error.empty()) return html;
    const auto slot = html.find(kErrorSlot);
    // The marker must match the page's text byte for byte; without a match the page comes back
    // with no message.
    if (slot != std::string::npos)
        html.replace(slot, kErrorSlot.size(), "<div class=\"error\">" + html_escaped(error) + "</div>");
    return html;
}

http::Response admin_login_page(const AdminContext& context) {
    if (!context.auth.admin_credentials && !context.auth.admin_token) return http::Response::empty(307, "/admin");
    return page("");
}

// The form is taken by value so that it lives in the coroutine across the co_await; the context is
// only referenced and must outlive it.
boost::asio::awaitable<http::Response> admin_login_submit(const AdminContext& context, LoginForm form) {
    if (context.auth.admin_credentials) {
        const http::AdminCredentials& credentials = *context.auth.admin_credentials;
        // Both checks always run: a wrong name costs the same Argon2 run as a wrong password.
        const bool name_matches = base::constant_time_equal(form.username, credentials.username);
        // Awaited into its own variable, because joining it to the name check with && would skip
        // the hash for a wrong name.
        const bool password_matches =
            co_await http::verify_password_hash_on(context.engine.blocking, form.password.view(), credentials.password_hash);
        if (name_matches && password_matches) {
            http::Response reply = http::Response::empty(303, "/admin");
            const std::string token = http::create_session_token(context.auth.session_key, context.unix_now());
            reply.headers.append("set-cookie", http::session_cookie(token, context.tls_enabled));
            co_return reply;
        }
    }
    // Reached after a mismatch and also when no credentials are configured, so a server with only
    // a token answers the same way.
    base::log::warn(kTarget, "Login failed for user '{}'", first_characters(form.username, kLoggedNameCharacters));
    co_return page(kLoginFailedMessage);
}

http::Response admin_logout() {
    http::Response reply = http::Response::empty(303, "/admin/login");
    reply.headers.append("set-cookie", http::clearing_session_cookie());
    return reply;
}

}  // namespace drelm::acme::admin
