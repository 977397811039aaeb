// The port-80 listener: binds 0.0.0.0:80 and serves the port-80 router. Its failure is never the
// end of the HTTPS server, so it only logs.

#include <utility>  // before any Asio header

#include <boost/asio/this_coro.hpp>

#include "acme/http/http_listener.hpp"
#include "acme/server/http_redirect_server.hpp"
#include "base/log.hpp"
#include "base/utf8_text.hpp"

namespace drelm::acme::server {

namespace {
constexpr std::string_view kTarget = "drelm_acme::server";
}  // namespace

// The parameters are taken by value because they live in the coroutine frame, where they stay
// valid across suspensions whatever the caller does with its own copies.
boost::asio::awaitable<void> run_http_redirect_server(std::string external_url,
                                                      std::optional<std::filesystem::path> http_challenge_dir,
                                                      std::optional<boost::asio::any_io_executor> blocking) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("0.0.0.0"), 80);
    // The messages use both settings, so they must come before the move into the router below. A
    // POSIX path may hold bytes that are not UTF-8, hence the lossy conversion for the log.
    if (http_challenge_dir) {
        base::log::info(kTarget, "HTTP redirect server listening on port 80 → {} (serving challenges from {})", external_url,
                        base::utf8_lossy(base::as_bytes(std::string_view(http_challenge_dir->native()))));
    } else {
        base::log::info(kTarget, "HTTP redirect server listening on port 80 → {}", external_url);
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    auto acceptor = http::bind_listener(executor, endpoint);
    // Port 80 may be taken or need privileges the process lacks. Returning here ends this
    // coroutine alone and throws nothing to whoever started it.
    if (!acceptor) {
        base::log::warn(kTarget, "HTTP redirect server not started: {}", acceptor.error());
        co_return;
    }
    http::Handler routes = http_redirect_routes(std::move(external_url), std::move(http_challenge_dir), std::move(blocking));
    co_await http::serve_http(std::move(*acceptor), nullptr, std::move(routes));
}

}  // namespace drelm::acme::server
