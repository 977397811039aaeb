/*
 * Turns the configuration into a running listener, in a fixed order: TLS material, the port-80
 * server, the bind, then serving. An error in the TLS or bind step ends the coroutine with that
 * error before anything is served on the main port.
 */
#include "acme/server/tls_serving.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include "acme/http/http_listener.hpp"
#include "acme/server/http_redirect_server.hpp"
#include "acme/server/tls_serving_config.hpp"

namespace drelm::acme::server {

// A certificate without a key counts as no TLS, and so does a key without a certificate;
// serve_router then skips the whole TLS block.
bool tls_enabled(const AcmeServerConfig& config) {
    return config.tls_cert.has_value() && (config.tls_key.has_value() || config.tls_key_pem.has_value());
}

boost::asio::awaitable<base::Result<void, ServerError>> serve_router(AppState& state, http::Handler router) {
    const AcmeServerConfig& config = state.config;
    const auto executor = co_await boost::asio::this_coro::executor;
    // Stays null without TLS, and serve_http then gets a null context.
    std::shared_ptr<boost::asio::ssl::context> tls;
    if (tls_enabled(config)) {
        auto configured = co_await configure_tls(config, state.endpoints.engine.blocking);
        if (!configured) co_return base::Err(std::move(configured).error());
        tls = std::move(configured).value();
        // The port-80 server starts once TLS is ready and before the main port is bound: it may
        // run on even when that bind fails.
        auto redirects = run_http_redirect_server(config.external_url, config.http_challenge_dir, state.endpoints.engine.blocking);
        boost::asio::co_spawn(executor, std::move(redirects), boost::asio::detached);
    }
    auto acceptor = http::bind_listener(executor, config.bind_addr);
    if (!acceptor) co_return base::Err(ServerError(acceptor.error()));
    http::Handler handler = std::move(router);
    auto serving = http::serve_http(std::move(acceptor).value(), tls, std::move(handler));
    co_await std::move(serving);
    // Reached only when serve_http finishes, which counts as a failure too, so the coroutine has
    // no successful result.
    co_return base::Err(ServerError("The listener stopped serving"));
}

}  // namespace drelm::acme::server
