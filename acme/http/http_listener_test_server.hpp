#pragma once
// Test-only: the production listener on an ephemeral loopback port, serving one handler on
// threads of its own until destroyed, for tests that drive it with real clients (curl, nghttp,
// h2load, openssl s_client, gnutls-cli). Only tests include this file.

#include <utility>  // before any Asio header

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acme/http/http_listener.hpp"

namespace drelm::acme::http::testing {

class ListenerTestServer {
public:
    // `tls` null: plain text.
    explicit ListenerTestServer(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                                ListenerLimits limits = {}, unsigned threads = 2)
        : tls_(tls != nullptr) {
        auto acceptor = bind_listener(context_.get_executor(),
                                      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        if (!acceptor) throw std::runtime_error(acceptor.error());
        port_ = acceptor->local_endpoint().port();
        boost::asio::co_spawn(context_, serve_http(std::move(acceptor).value(), std::move(tls), std::move(handler), limits),
                              boost::asio::detached);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ListenerTestServer(const ListenerTestServer&) = delete;
    ListenerTestServer& operator=(const ListenerTestServer&) = delete;
    ~ListenerTestServer() {
        context_.stop();
        for (auto& thread : threads_) thread.join();
    }

    std::uint16_t port() const { return port_; }
    // "https://localhost:PORT" over TLS, "http://127.0.0.1:PORT" in plain text.
    std::string base_url() const {
        return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
    }

private:
    boost::asio::io_context context_;
    bool tls_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace drelm::acme::http::testing
