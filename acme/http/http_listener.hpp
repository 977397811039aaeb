#pragma once
// The server's listener: serves one `Handler` on a bound TCP acceptor, in plain text or over TLS,
// until the process ends.
//
//   auto acceptor = bind_listener(executor, endpoint);           // a bind error is a value
//   co_await serve_http(std::move(*acceptor), tls, handler, {});  // tls null: plain text
//
// Each accepted connection runs as its own task on a strand of the acceptor's executor, so the
// handler runs on the executor's threads. Over TLS the protocol is the one ALPN chose: "h2" is
// HTTP/2, anything else (or no ALPN) HTTP/1.1. In plain text a connection that opens with the
// HTTP/2 client preface is HTTP/2 (prior knowledge), any other HTTP/1.1. Both reach the handler
// as the same `Request` (HTTP/2's `:authority` as `host` when no `host` field came) and leave it
// as the same `Response`; `peer` is the connection's remote address.
//
// HTTP/1.1 keeps connections alive as the client asks. A body longer than `body_limit` is not
// read into memory: the request reaches the handler with `body_too_large` set and an empty body,
// and over HTTP/1.1 the connection closes after that answer (the rest of the body is read and
// dropped for a moment first, so the client sees the reply rather than a reset). A reply to HEAD
// carries the header of the reply (its `content-length` included) and never a body. A failed
// accept does not end serving: the listener waits `accept_retry_delay` and accepts again.
//
// Beast and nghttp2 stay inside the listener's own translation units.

#include <utility>  // before any Asio header

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "acme/http/http_message.hpp"
#include "base/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace drelm::acme::http {

// What one connection may take of the server.
struct ListenerLimits {
    // From accept to a completed TLS handshake.
    std::chrono::milliseconds tls_handshake_timeout{10'000};
    // For the whole header of one HTTP/1.1 request once its first byte came, and for the first
    // request (or, over HTTP/2, the client's preface and settings) of a new connection.
    std::chrono::milliseconds header_timeout{20'000};
    // For a body to arrive (HTTP/1.1: the whole body; HTTP/2: between two frames while a
    // request is still incomplete).
    std::chrono::milliseconds body_timeout{30'000};
    // For one reply to be written.
    std::chrono::milliseconds write_timeout{30'000};
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout{60'000};
    // Bytes of one request header (HTTP/1.1: the request line and fields; HTTP/2: the decoded
    // field list, as SETTINGS_MAX_HEADER_LIST_SIZE counts it). Over it the connection (HTTP/1.1)
    // or the stream (HTTP/2) is dropped.
    std::uint32_t header_limit = 16 * 1024;
    // Streams of one HTTP/2 connection open at once (SETTINGS_MAX_CONCURRENT_STREAMS); more are
    // refused.
    std::uint32_t max_concurrent_streams = 128;
    // The longest body read into a request.
    std::uint64_t body_limit = 262'144;
    std::chrono::milliseconds accept_retry_delay{50};
};

// A listening acceptor on `endpoint` (address reuse on, so a restart need not wait for old
// connections to time out), or the reason it could not be had: "Failed to bind 0.0.0.0:8080:
// Address already in use".
base::Result<boost::asio::ip::tcp::acceptor, std::string> bind_listener(const boost::asio::any_io_executor& executor,
                                                                       const boost::asio::ip::tcp::endpoint& endpoint);

// Serves `handler` on `acceptor`; over TLS with `tls` (null: plain text). Runs until the process
// ends (or the executor stops); returns at once for an acceptor that is not open. Ignores SIGPIPE for the
// process first, so that a peer closing mid-reply never ends it.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<boost::asio::ssl::context> tls,
                                        Handler handler, ListenerLimits limits = {});

// Makes `context` choose "h2", else "http/1.1", of the protocols a client offers by ALPN (in the
// server's order of preference); a client offering neither completes the handshake without ALPN.
void offer_http2_and_http11(boost::asio::ssl::context& context);

// Sets SIGPIPE to be ignored, once for the process.
void ignore_sigpipe();

}  // namespace drelm::acme::http
