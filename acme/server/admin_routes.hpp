#pragma once
// The admin interface's routes over the shared state: the login and logout routes, reachable
// without admin credentials, and the admin JSON views, which the router puts behind the admin
// access layer. Every view is a GET (HEAD with it); any other method gets 405, so no request
// behind the session cookie changes anything.

#include "acme/admin/admin_context.hpp"
#include "acme/admin/login.hpp"
#include "acme/server/app_state.hpp"
#include "acme/server/request_inputs.hpp"
#include "acme/server/router.hpp"

namespace drelm::acme::server {

// The login form's reader: "username" and "password", each exactly once; other members ignored.
base::Result<admin::LoginForm, std::string> read_login_form(const FormRecord& fields);

// What the admin handlers take from `state`.
admin::AdminContext admin_context(AppState& state);

// GET and POST /admin/login, GET and POST /admin/logout.
Router admin_login_routes(AppState& state);
// GET /admin/api/status, /ca, /accounts, /accounts/:id, /orders, /certs, /certs/:id and
// /certs/:id/text. The dashboard page itself is registered beside them.
Router admin_api_routes(AppState& state);

}  // namespace drelm::acme::server
