/*
 * Answers plain-HTTP challenge requests from an in-memory token table, one coroutine per
 * connection, all on one io_context run by a small pool of threads. The accept loop spawns a serve
 * coroutine for each socket; serve reads a request, asks answer for the response and writes it
 * back until the connection ends. The table is shared between callers of put and erase and the
 * pool, under a reader-writer lock, while the counters are atomics. The constructor binds and
 * queues the accept loop before any thread runs, and the destructor stops the context before
 * joining.
 */
#include "http01_responder.hpp"

#include <utility>  // before any Asio header

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace acme_load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
}

// The context is declared before the acceptor because the acceptor is built on it and must be
// destroyed first.
struct Http01Responder::Impl {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::vector<std::thread> threads;
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::string> tokens;
    std::atomic<long> served{0};
    std::atomic<long> refused{0};

    // Starts as a 404 and becomes a 200 only for GET or HEAD on a known token. For
    // "/.well-known/acme-challenge/abc" the 28-byte prefix is cut off and "abc" is looked up; a
    // query string would stay part of the token and so miss.
    bhttp::response<bhttp::string_body> answer(const bhttp::request<bhttp::string_body>& request) {
        bhttp::response<bhttp::string_body> response(bhttp::status::not_found, request.version());
        response.set(bhttp::field::content_type, "text/plain");
        const std::string_view target(request.target().data(), request.target().size());
        if ((request.method() == bhttp::verb::get || request.method() == bhttp::verb::head) && target.starts_with(kPrefix)) {
            const std::string token(target.substr(kPrefix.size()));
            std::shared_lock lock(mutex);
            if (const auto found = tokens.find(token); found != tokens.end()) {
                response.result(bhttp::status::ok);
                // Copied under the shared lock, so an erase right afterwards cannot touch the
                // response being sent.
                response.body() = found->second;
            }
        }
        (response.result() == bhttp::status::ok ? served : refused).fetch_add(1);
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body, so it must follow the lookup.
        response.prepare_payload();
        return response;
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Lives as long as the connection: bytes read beyond one request are kept for the next.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, hence a new one on every pass.
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(4096);
            boost::system::error_code error;
            // One deadline covers this read and the write that follows, and also closes idle
            // keep-alive connections.
            stream.expires_after(std::chrono::seconds(30));
            co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
            if (error) break;
            auto response = answer(parser.get());
            const bool keep_alive = response.keep_alive();
            // A HEAD answer keeps the Content-Length already computed in answer but sends no body.
            if (parser.get().method() == bhttp::verb::head) response.body().clear();
            co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
            if (error || !keep_alive) break;
        }
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket(context);
            boost::system::error_code error;
            co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
            if (error == asio::error::operation_aborted) co_return;
            if (error) continue;  // out of descriptors, a reset before accept: keep listening
            // Each connection runs on its own, so a slow client does not hold up the next accept.
            asio::co_spawn(context, serve(std::move(socket)), asio::detached);
        }
    }
};

Http01Responder::Http01Responder(const std::string& address, std::uint16_t port, unsigned threads)
    : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint where(asio::ip::make_address(address), port);
    impl_->acceptor.open(where.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(where);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    // Queued before the threads start; with no work pending, run() would return at once.
    asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
    for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->context.run(); });
}

Http01Responder::~Http01Responder() {
    // Threads must be joined before impl_ goes, since their handlers use it.
    impl_->context.stop();
    for (auto& thread : impl_->threads) thread.join();
}

void Http01Responder::put(const std::string& token, const std::string& key_authorization) {
    std::unique_lock lock(impl_->mutex);
    impl_->tokens[token] = key_authorization;
}

void Http01Responder::erase(const std::string& token) {
    std::unique_lock lock(impl_->mutex);
    impl_->tokens.erase(token);
}

// Asks the socket, so a request for port 0 reports the port the system chose.
std::uint16_t Http01Responder::port() const { return impl_->acceptor.local_endpoint().port(); }
long Http01Responder::served() const { return impl_->served.load(); }
long Http01Responder::refused() const { return impl_->refused.load(); }

double Http01Responder::cpu_seconds() const {
    double total = 0;
    for (auto& thread : impl_->threads) {
        clockid_t clock{};
        timespec spent{};
        // A thread whose clock cannot be read adds nothing; 2 s and 500000000 ns add 2.5.
        if (pthread_getcpuclockid(const_cast<std::thread&>(thread).native_handle(), &clock) == 0 &&
            clock_gettime(clock, &spent) == 0)
            total += static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    }
    return total;
}

}  // namespace acme_load
