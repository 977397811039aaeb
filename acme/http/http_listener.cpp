/*
 * Accepts TCP connections and serves them in separate coroutines. The accept loop in serve_http
 * hands a socket to serve_plain or serve_tls, which settle the protocol from the first bytes or
 * from ALPN and pass the stream to serve_http2 or to the serve_http1 loop. That loop reads a
 * request, awaits the handler and writes the reply. Connections share one const ListenerShared.
 * Failed I/O lands in a local error_code instead of throwing, and a deadline must be set on the
 * lowest layer before the I/O it covers.
 */
#include "acme/http/http_listener.hpp"

#include <openssl/ssl.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "acme/http/http2_connection.hpp"

namespace drelm::acme::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kUseAwaitable = asio::use_awaitable;
// After a 413 the rest of the body is read and dropped for this long at most, and up to this
// much, so that the client reads the reply before the connection closes.
constexpr std::chrono::seconds kDrainTime{2};
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
// How long a closing TLS connection waits for the peer's close_notify.
constexpr std::chrono::seconds kShutdownTime{2};

// Moves the body out of `incoming` but leaves its header usable. With `too_large` the body stays
// empty, even if part of a chunked one was already read.
Request to_request(bhttp::request<bhttp::string_body>& incoming, const asio::ip::address& peer, bool too_large) {
    Request request;
    request.method = std::string(incoming.method_string());
    request.target = std::string(incoming.target());
    for (const auto& field : incoming) {
        const auto name = field.name_string();
        request.headers.append(std::string_view(name.data(), name.size()), std::string(field.value()));
    }
    if (too_large) {
        request.body_too_large = true;
    } else {
        request.body = std::move(incoming.body());
    }
    request.peer = peer;
    return request;
}

// Reads and drops what the client still sends, for a short while, then closes.
template <typename Stream>
asio::awaitable<void> drain_and_close(Stream& stream) {
    auto& lowest = beast::get_lowest_layer(stream);
    boost::system::error_code error;
    if constexpr (std::is_same_v<Stream, PlainStream>) lowest.socket().shutdown(tcp::socket::shutdown_send, error);
    // Set once before the loop, so it covers all reads together and a client that trickles bytes
    // cannot extend it.
    lowest.expires_after(kDrainTime);
    char sink[16 * 1024];
    std::size_t dropped = 0;
    // Checked before each read, so the total can pass the cap: at 4,194,303 bytes one more read of
    // up to 16,384 still happens.
    while (dropped < kDrainBytes) {
        const std::size_t got =
            co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(kUseAwaitable, error));
        if (error) break;
        dropped += got;
    }
    lowest.close();
}

template <typename Stream>
asio::awaitable<void> close_gracefully(Stream& stream) {
    auto& lowest = beast::get_lowest_layer(stream);
    boost::system::error_code error;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        lowest.expires_after(kShutdownTime);
        co_await stream.async_shutdown(asio::redirect_error(kUseAwaitable, error));
    } else {
        lowest.socket().shutdown(tcp::socket::shutdown_send, error);
    }
    lowest.close();
}

// HTTP/1.1 on an open stream, request after request while both sides keep the connection.
// `buffer` may already hold the start of the first request.
template <typename Stream>
asio::awaitable<void> serve_http1(Stream& stream, beast::flat_buffer& buffer, asio::ip::address peer,
                                  std::shared_ptr<const ListenerShared> shared) {
    const ListenerLimits& limits = shared->limits;
    auto& lowest = beast::get_lowest_layer(stream);
    boost::system::error_code error;
    bool first = true;
    for (;;) {
        // Bytes of a pipelined request may already be in `buffer`, and then there is nothing to
        // wait for. A new connection skips this too and gets the header time at once.
        if (!first && buffer.size() == 0) {
            // Idle between two requests: the header time starts with the next one's first byte.
            lowest.expires_after(limits.idle_timeout);
            const std::size_t got =
                co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(kUseAwaitable, error));
            if (error) break;
            buffer.commit(got);
        }
        first = false;
        // A parser handles one message, so each round needs a new one; bytes read past that
        // message stay in `buffer` for the next round.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(limits.header_limit);
        // The limit is applied below, once the header tells whether a 100 Continue is due and
        // whether the declared length is already too long (Beast would fail the header for it).
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        lowest.expires_after(limits.header_timeout);
        co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(kUseAwaitable, error));
        // A failure here, a header over its limit included, closes the connection without a reply
        // and without calling the handler.
        if (error) break;

        const auto declared = parser.content_length();
        // With a limit of 262,144 a declared 262,144 passes and 262,145 does not. A chunked body
        // declares no length, so it is caught while being read.
        bool too_large = declared && *declared > limits.body_limit;
        // A request without a body is already done here. One declared too long skips this too, so
        // a client waiting for 100 Continue gets the final reply instead.
        if (!too_large && !parser.is_done()) {
            const auto expect = parser.get()[bhttp::field::expect];
            if (beast::iequals(expect, "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                lowest.expires_after(limits.write_timeout);
                co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                           asio::redirect_error(kUseAwaitable, error));
                if (error) break;
            }
            parser.body_limit(limits.body_limit);
            // `declared` is at most the body limit here, which bounds what a client can make this
            // reserve.
            if (declared) parser.get().body().reserve(static_cast<std::size_t>(*declared));
            lowest.expires_after(limits.body_timeout);
            co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(kUseAwaitable, error));
            // This does not end the connection yet: the handler still gets the request, marked too
            // large, and can answer it.
            if (error == bhttp::error::body_limit) {
                too_large = true;  // a chunked body that grew past the limit
            } else if (error) {
                break;
            }
        }
        auto& incoming = parser.get();
        // The rest of an over-long body is still to come and would be parsed as the next request,
        // so the connection cannot be kept.
        const bool keep_alive = incoming.keep_alive() && !too_large;
        const unsigned version = incoming.version();
        Request request = to_request(incoming, peer, too_large);
        const bool head = request.method == "HEAD";
        lowest.expires_never();
        Response reply = checked_for_wire(co_await shared->handler(request));

        bhttp::response<bhttp::string_body> outgoing(static_cast<bhttp::status>(reply.status), version);
        for (auto& field : reply.headers.fields()) outgoing.insert(field.name, field.value);
        if (head) {
            // HEAD announces the length of the body it leaves out, for example 9 for "HEAD /h 0";
            // a length the handler set itself is kept.
            if (!reply.headers.contains("content-length")) outgoing.content_length(reply.body.size());
        } else {
            outgoing.body() = std::move(reply.body);
            outgoing.prepare_payload();
        }
        // Comes after the handler's fields, so that the Connection header matches what this loop
        // does next.
        outgoing.keep_alive(keep_alive);
        lowest.expires_after(limits.write_timeout);
        if (head) {
            bhttp::response_serializer<bhttp::string_body> serializer(outgoing);
            co_await bhttp::async_write_header(stream, serializer, asio::redirect_error(kUseAwaitable, error));
        } else {
            co_await bhttp::async_write(stream, outgoing, asio::redirect_error(kUseAwaitable, error));
        }
        if (error) break;
        // Tested before `keep_alive`, which is false here too: closing with input still unread can
        // reset the connection and lose the reply.
        if (too_large) {
            co_await drain_and_close(stream);
            co_return;
        }
        if (!keep_alive) {
            co_await close_gracefully(stream);
            co_return;
        }
    }
    lowest.close();
}

// Whether the bytes read so far are the start of the HTTP/2 preface.
bool could_be_preface(const beast::flat_buffer& buffer) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    // Only the shorter length is compared. An empty buffer matches, which starts the read loop in
    // serve_plain; "P" matches, "PO" of a POST does not.
    const std::size_t n = std::min(seen.size(), kHttp2ClientPreface.size());
    return seen.substr(0, n) == kHttp2ClientPreface.substr(0, n);
}

asio::awaitable<void> serve_plain(tcp::socket socket, asio::ip::address peer, std::shared_ptr<const ListenerShared> shared) {
    PlainStream stream(std::move(socket));
    beast::flat_buffer buffer;
    boost::system::error_code error;
    stream.expires_after(shared->limits.header_timeout);
    // Enough bytes to tell the HTTP/2 preface from an HTTP/1.1 request line.
    while (buffer.size() < kHttp2ClientPreface.size() && could_be_preface(buffer)) {
        const std::size_t got =
            co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(kUseAwaitable, error));
        if (error) co_return;
        buffer.commit(got);
    }
    // The loop ends on a mismatch or once all 24 bytes are there, so a match now means the whole
    // preface.
    if (could_be_preface(buffer)) {
        std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
        co_await serve_http2(std::move(stream), std::move(received), peer, std::move(shared));
        co_return;
    }
    // The bytes already looked at are still in `buffer`, so the request line is parsed from its
    // start. Both references stay valid because this frame waits for serve_http1.
    co_await serve_http1(stream, buffer, peer, std::move(shared));
}

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ip::address peer, std::shared_ptr<asio::ssl::context> tls,
                                std::shared_ptr<const ListenerShared> shared) {
    TlsStream stream(std::move(socket), *tls);
    boost::system::error_code error;
    beast::get_lowest_layer(stream).expires_after(shared->limits.tls_handshake_timeout);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(kUseAwaitable, error));
    if (error) co_return;
    const unsigned char* protocol = nullptr;
    unsigned int protocol_length = 0;
    // `protocol` points into the SSL object and has no terminating zero, hence the length test
    // first; without ALPN the length is 0.
    SSL_get0_alpn_selected(stream.native_handle(), &protocol, &protocol_length);
    if (protocol_length == 2 && std::memcmp(protocol, "h2", 2) == 0) {
        co_await serve_http2(std::move(stream), std::string(), peer, std::move(shared));
        co_return;
    }
    beast::flat_buffer buffer;
    co_await serve_http1(stream, buffer, peer, std::move(shared));
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
    // Each name follows its length byte, 2 for h2 and 8 for http/1.1. The list must be static,
    // because `out` still points into it after the return.
    static constexpr unsigned char kOurs[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    // With this list passed first, its order decides: a client offering http/1.1 before h2 still
    // gets h2. Without a common name `chosen` is only a fallback and is not used.
    if (SSL_select_next_proto(&chosen, out_length, kOurs, sizeof kOurs, offered, offered_length) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void offer_http2_and_http11(asio::ssl::context& context) {
    SSL_CTX_set_alpn_select_cb(context.native_handle(), &select_alpn, nullptr);
}

base::Result<tcp::acceptor, std::string> bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code error;
    // Reads `error` when called, so it reports the step that just failed. IPv6 addresses get
    // brackets, as in [::1]:8080.
    auto failed = [&] {
        const std::string address = endpoint.address().to_string();
        return base::Err(fmt::format("Failed to bind {}:{}: {}", endpoint.address().is_v6() ? "[" + address + "]" : address,
                                     endpoint.port(), error.message()));
    };
    acceptor.open(endpoint.protocol(), error);
    if (error) return failed();
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (error) return failed();
    acceptor.bind(endpoint, error);
    if (error) return failed();
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return failed();
    return acceptor;
}

asio::awaitable<void> serve_http(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls, Handler handler,
                                 ListenerLimits limits) {
    ignore_sigpipe();
    auto shared = std::make_shared<const ListenerShared>(ListenerShared{std::move(handler), limits});
    const auto executor = acceptor.get_executor();
    asio::steady_timer pause(executor);
    while (acceptor.is_open()) {
        // A strand per connection keeps its steps from running on several threads at once, while
        // other connections go on in parallel.
        tcp::socket socket(asio::make_strand(executor));
        boost::system::error_code error;
        co_await acceptor.async_accept(socket, asio::redirect_error(kUseAwaitable, error));
        if (error) {
            // Out of descriptors, a connection reset before it was taken: try again shortly.
            pause.expires_after(shared->limits.accept_retry_delay);
            co_await pause.async_wait(asio::redirect_error(kUseAwaitable, error));
            continue;
        }
        const auto remote = socket.remote_endpoint(error);
        if (error) continue;  // gone already
        socket.set_option(tcp::no_delay(true), error);
        const auto peer = remote.address();
        // Fetched before the calls below, since argument order is unspecified and the socket could
        // be moved from first.
        const auto where = socket.get_executor();
        if (tls) {
            // The task takes its arguments by value because it outlives this round. `detached`
            // drops an exception that escapes it, so the accept loop goes on.
            asio::co_spawn(where, serve_tls(std::move(socket), peer, tls, shared), asio::detached);
        } else {
            asio::co_spawn(where, serve_plain(std::move(socket), peer, shared), asio::detached);
        }
    }
}

}  // namespace drelm::acme::http
