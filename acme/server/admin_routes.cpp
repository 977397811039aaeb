/*
 * Connects the /admin paths to the view functions in the admin namespace. Each of the two route
 * builders makes one AdminContext from the AppState and shares it among its handlers through a
 * shared_ptr, so it lives as long as a route that captured it. A login post passes through
 * form_body_input and read_login_form before admin_login_submit sees it; the other routes call
 * their view directly.
 */
#include "acme/server/admin_routes.hpp"

#include <memory>

#include "acme/admin/account_views.hpp"
#include "acme/admin/certificate_views.hpp"
#include "acme/admin/status_views.hpp"
#include "acme/server/tls_serving.hpp"

namespace drelm::acme::server {

namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

// Takes the shared_ptr by value, so the coroutine keeps the context alive while suspended;
// `request` is a reference and must outlast the call. If the form can't be read, its error is the
// response and no login is tried.
awaitable<Response> login_submit(std::shared_ptr<const admin::AdminContext> context, Request& request) {
    auto form = form_body_input(request, FormReader<admin::LoginForm>(read_login_form));
    if (!form) co_return std::move(form).error();
    admin::LoginForm decoded = std::move(form).value();
    co_return co_await admin::admin_login_submit(*context, std::move(decoded));
}

}  // namespace

// Stops at the first failure: if both fields fail, the error for username is returned.
base::Result<admin::LoginForm, std::string> read_login_form(const FormRecord& fields) {
    auto username = fields.text("username");
    if (!username) return base::Err(std::move(username).error());
    auto password = fields.text("password");
    if (!password) return base::Err(std::move(password).error());
    admin::LoginForm form{std::move(username).value(), base::SecretString(*password)};
    // Comes after SecretString has read the text; wiped earlier, the form would carry a ruined
    // password.
    base::secure_wipe(password->data(), password->size());
    return form;
}

// lockbox_encrypted goes by the presence of a passphrase, so one set to an empty text counts too.
admin::AdminContext admin_context(AppState& state) {
    return admin::AdminContext{.engine = state.endpoints.engine,
                               .auth = state.admin_auth,
                               .tls_enabled = tls_enabled(state.config),
                               .lockbox_encrypted = state.config.lockbox_passphrase.has_value()};
}

Router admin_login_routes(AppState& state) {
    const auto context = std::make_shared<const admin::AdminContext>(admin_context(state));
    Router routes;
    // The capture stays in the lambda, not in the coroutine it starts, so the stored handler must
    // outlive the running call.
    routes.get("/admin/login", [context](Request&, const PathParams&) -> awaitable<Response> {
        co_return admin::admin_login_page(*context);
    });
    routes.post("/admin/login", [context](Request& request, const PathParams&) { return login_submit(context, request); });
    const RouteHandler logout = [](Request&, const PathParams&) -> awaitable<Response> { co_return admin::admin_logout(); };
    routes.get("/admin/logout", logout);
    routes.post("/admin/logout", logout);
    return routes;
}

Router admin_api_routes(AppState& state) {
    const auto context = std::make_shared<const admin::AdminContext>(admin_context(state));
    Router routes;
    routes.get("/admin/api/status", [context](Request&, const PathParams&) { return admin::admin_status(*context); });
    routes.get("/admin/api/ca", [context](Request&, const PathParams&) -> awaitable<Response> {
        co_return admin::admin_ca_overview(*context);
    });
    routes.get("/admin/api/certs", [context](Request&, const PathParams&) { return admin::admin_list_certificates(*context); });
    routes.get("/admin/api/certs/:id", [context](Request&, const PathParams& p) {
        return admin::admin_get_certificate(*context, p.get("id"));
    });
    routes.get("/admin/api/certs/:id/text", [context](Request&, const PathParams& p) {
        return admin::admin_certificate_text(*context, p.get("id"));
    });
    routes.get("/admin/api/orders", [context](Request&, const PathParams&) { return admin::admin_list_orders(*context); });
    routes.get("/admin/api/accounts", [context](Request&, const PathParams&) { return admin::admin_list_accounts(*context); });
    routes.get("/admin/api/accounts/:id", [context](Request&, const PathParams& p) {
        return admin::admin_get_account(*context, p.get("id"));
    });
    return routes;
}

}  // namespace drelm::acme::server
