/*
 * Takes a finished configuration and an optional database to a serving process in a fixed order:
 * assemble the shared state, try the signer, build the route groups, join them into one router,
 * log the banner, serve. An assembly error is returned before any route exists, and the result of
 * serving becomes the coroutine's own.
 */
#include "acme/server/run_server.hpp"

#include <openssl/ssl.h>

#include "acme/server/admin_routes.hpp"
#include "acme/server/app_state_assembly.hpp"
#include "acme/server/banner.hpp"
#include "acme/server/dashboard_routes.hpp"
#include "acme/server/est_routes.hpp"
#include "acme/server/rest_routes.hpp"
#include "acme/server/router.hpp"
#include "acme/server/scep_routes.hpp"
#include "acme/server/tls_serving.hpp"

namespace drelm::acme::server {

boost::asio::awaitable<base::Result<void, ServerError>> run_server(AcmeServerConfig config,
                                                                   std::shared_ptr<db::DbStore> db,
                                                                   ServerRuntime runtime) {
    // The TLS library's defaults for the whole process; a second call keeps what the first set.
    OPENSSL_init_ssl(0, nullptr);

    auto assembled = assemble_app_state(std::move(config), std::move(db), runtime);
    if (!assembled) co_return base::Err(std::move(assembled).error());
    // Held in the coroutine frame across the awaits below, because the route groups take `*state`
    // by reference. `config` has been moved from by now, so later steps read `state->config`.
    const std::shared_ptr<AppState> state = std::move(assembled).value();

    co_await test_signer_connectivity(*state);
    RouteGroups groups;
    groups.est = est_routes(*state);
    groups.scep = scep_routes(*state);
    groups.admin_login = admin_login_routes(*state);
    groups.admin_pages = admin_api_routes(*state);
    groups.rest_api = rest_routes(*state);
    groups.admin_pages.merge(dashboard_routes());
    http::Handler router = build_router(*state, std::move(groups));
    const bool tls_on = tls_enabled(state->config);
    log_startup_banner(state->config, tls_on);
    auto served = co_await serve_router(*state, std::move(router));
    co_return served;
}

}  // namespace drelm::acme::server
