#pragma once
// The browser's way into the admin interface: the login page, the login form's submission and
// the logout. A successful login hands out the session cookie that the admin access layer
// accepts for 8 hours; sessions are kept nowhere on the server, so logout only has the browser
// drop its cookie. Every failed login looks the same to the client (the page again, 200, one
// message), whatever was wrong, and the password's Argon2 check runs even after a wrong user
// name, so the time taken does not tell them apart either. Log events go to the target
// `drelm_acme::server::admin`; a password never does.

#include <utility>  // before any Asio header

#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/admin/admin_context.hpp"
#include "acme/http/http_message.hpp"
#include "base/secret.hpp"

namespace drelm::acme::admin {

// The login form's two members (application/x-www-form-urlencoded), both required.
struct LoginForm {
    std::string username;
    base::SecretString password;
};

// The text shown in the error slot after a failed login.
inline constexpr std::string_view kLoginFailedMessage = "Invalid username or password.";

// GET /admin/login: the page as built into the program, or 307 to /admin when neither admin
// credentials nor an admin token is configured (there is nothing to log in to).
http::Response admin_login_page(const AdminContext& context);

// POST /admin/login: 303 to /admin with the session cookie when the user name (compared in
// constant time) and the password (Argon2 on the blocking pool) both match the admin
// credentials; otherwise the login page with its error block, status 200, no cookie, and WARN
// "Login failed for user '<first 32 characters of the name>'".
boost::asio::awaitable<http::Response> admin_login_submit(const AdminContext& context, LoginForm form);

// GET or POST /admin/logout: 303 to /admin/login with the clearing cookie.
http::Response admin_logout();

// The login page with `error` (plain text, escaped here) in its error slot; the page exactly as
// in the tree when `error` is empty.
std::string login_page_html(std::string_view error);

}  // namespace drelm::acme::admin
