// Serving the router on the configured address, in a network namespace of its own (port 80 free
// for the port-80 task): plain HTTP without TLS material and no port-80 task; HTTPS with it, the
// port-80 task started first; a taken port or faulty material returned as the error.

#include "acme/server/tls_serving.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acme/http/http_listener.hpp"
#include "acme/server/tls_serving_test_support.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::server {
namespace {

using base::testing::run_command;
using testing::material;
using Outcome = std::optional<std::string>;  // the error text serve_router returned, if it returned

// serve_router run on threads of its own until destroyed.
class Serving {
public:
    explicit Serving(AcmeServerConfig config) {
        state_.config = std::move(config);
        boost::asio::co_spawn(
            context_,
            [this]() -> boost::asio::awaitable<int> {
                auto done = co_await serve_router(state_, [](http::Request& request) -> boost::asio::awaitable<http::Response> {
                    co_return http::Response::text(200, "router " + request.target);
                });
                outcome_.set_value(done.has_value() ? "(no error)" : done.error().to_string());
                co_return 0;
            },
            boost::asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~Serving() {
        context_.stop();
        for (auto& thread : threads_) thread.join();
    }
    // The error, once serve_router has returned within `wait`; nothing while it serves.
    Outcome outcome(std::chrono::milliseconds wait = std::chrono::seconds(3)) {
        if (result_.wait_for(wait) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }

private:
    AppState state_{AcmeServerConfig(), http::AdminAuthSettings{std::nullopt, std::nullopt, http::SessionKey(http::SessionKey::Bytes{})}};
    std::promise<std::string> outcome_;
    std::future<std::string> result_ = outcome_.get_future();
    boost::asio::io_context context_;
    std::vector<std::thread> threads_;
};

AcmeServerConfig on_port(std::uint16_t port) {
    AcmeServerConfig config;
    config.bind_addr = {boost::asio::ip::make_address("127.0.0.1"), port};
    config.external_url = "https://localhost:" + std::to_string(port);
    return config;
}

AcmeServerConfig with_tls(std::uint16_t port) {
    AcmeServerConfig config = on_port(port);
    config.tls_cert = material().path("chain.pem");
    config.tls_key = material().path("leaf.key");
    return config;
}

// Whether the port-80 task was started: the stand-in counted it, or a real one answers.
bool port_80_task_started() {
    return testing::redirect_stand_in_starts.load() > 0 ||
           run_command("curl -s -o /dev/null -m 2 http://127.0.0.1:80/").ok();
}

std::string curl(const std::string& options, const std::string& url) {
    // Retried while the port is not bound yet; the refused attempts' complaints are not the answer.
    return run_command("curl -s -m 5 --retry 5 --retry-connrefused --cacert " + material().path("root.crt") +
                           " -w '|%{http_version}' " + options + " " + url,
                       base::testing::Stderr::Discarded)
        .output;
}

TEST(ServeRouter, WithoutTlsMaterialTheRouterIsServedInPlainTextWithoutThePort80Task) {
    testing::redirect_stand_in_starts = 0;
    AcmeServerConfig config = on_port(8080);
    config.tls_cert = material().path("chain.pem");  // a certificate without a key is not TLS
    Serving serving(std::move(config));
    EXPECT_EQ(curl("--http1.1", "http://127.0.0.1:8080/a"), "router /a|1.1");
    EXPECT_EQ(curl("--http2-prior-knowledge", "http://127.0.0.1:8080/b"), "router /b|2");
    EXPECT_FALSE(port_80_task_started());
    EXPECT_EQ(serving.outcome(std::chrono::milliseconds(100)), std::nullopt);
}

TEST(ServeRouter, WithTlsMaterialHttpsIsServedAndThePort80TaskStarted) {
    testing::redirect_stand_in_starts = 0;
    Serving serving(with_tls(8443));
    EXPECT_EQ(curl("--http1.1", "https://localhost:8443/a"), "router /a|1.1");
    EXPECT_EQ(curl("--http2", "https://localhost:8443/b"), "router /b|2");
    EXPECT_TRUE(port_80_task_started());
    EXPECT_EQ(serving.outcome(std::chrono::milliseconds(100)), std::nullopt);
}

TEST(ServeRouter, ATakenPortIsReturnedAfterThePort80TaskStarted) {
    boost::asio::io_context context;
    auto taken = http::bind_listener(context.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 8443});
    ASSERT_TRUE(taken.has_value()) << taken.error();
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        testing::redirect_stand_in_starts = 0;
        Serving serving(tls ? with_tls(8443) : on_port(8443));
        EXPECT_EQ(serving.outcome(), Outcome("Failed to bind 127.0.0.1:8443: Address already in use"));
        if (tls) {
            EXPECT_TRUE(port_80_task_started());
        }
    }
}

TEST(ServeRouter, FaultyTlsMaterialIsReturnedBeforeAnythingIsBound) {
    testing::redirect_stand_in_starts = 0;
    AcmeServerConfig config = with_tls(8443);
    config.tls_key = material().path("chain.pem");  // certificates only
    Serving serving(std::move(config));
    EXPECT_EQ(serving.outcome(), Outcome("No private key found in key file"));
    EXPECT_FALSE(port_80_task_started());
    EXPECT_FALSE(run_command("curl -s -m 2 http://127.0.0.1:8443/").ok());
}

}  // namespace
}  // namespace drelm::acme::server
