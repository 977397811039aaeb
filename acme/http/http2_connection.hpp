#pragma once
// Listener-internal: one HTTP/2 connection on libnghttp2, over a plain or a TLS stream that the
// listener has already opened (and, over TLS, on which ALPN chose "h2"). Only the listener's own
// translation units include this file: it pulls in Beast's stream types.

#include <utility>  // before any Asio header

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "acme/http/http_listener.hpp"

namespace drelm::acme::http {

// What every connection of one listener shares, read-only.
struct ListenerShared {
    Handler handler;
    ListenerLimits limits;
};

// The HTTP/2 client preface, which a plain-text connection opens with under prior knowledge.
inline constexpr std::string_view kHttp2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection until either side ends it or it stays idle too long. `received` holds
// bytes already read from the stream (the preface, under prior knowledge); they are taken first.
boost::asio::awaitable<void> serve_http2(boost::beast::tcp_stream stream, std::string received,
                                         boost::asio::ip::address peer, std::shared_ptr<const ListenerShared> shared);
boost::asio::awaitable<void> serve_http2(boost::beast::ssl_stream<boost::beast::tcp_stream> stream, std::string received,
                                         boost::asio::ip::address peer, std::shared_ptr<const ListenerShared> shared);

}  // namespace drelm::acme::http
