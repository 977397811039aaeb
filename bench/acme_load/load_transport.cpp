/*
 * Opens a blocking TLS connection to an endpoint and exchanges requests over it, in one of two
 * protocols chosen by connect. Both transports do all their connection work in the constructor:
 * open the TCP socket, set the server name, then shake hands. The HTTP/1.1 one writes and parses
 * whole messages with Beast. The HTTP/2 one passes bytes between the TLS stream and an nghttp2
 * session, whose callbacks fill in the reply until the stream closes. Each transport holds state
 * for a single request, so exchanges on one object must not overlap.
 */
#include "load_transport.hpp"

#include <utility>  // before any Asio header

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace acme_load {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Only blocking calls are made on the sockets, so one context serves every client thread and
// the process holds one reactor, however many clients there are.
asio::io_context& shared_context() {
    // Built on the first call; C++ makes that initialization thread-safe, so client threads may
    // race to get here.
    static asio::io_context context;
    return context;
}

std::string authority_of(const Endpoint& endpoint) {
    // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart
    // from the port's: "::1" with port 8443 gives "[::1]:8443". Port 443 is left out as the https
    // default, so "ca.test" stays "ca.test".
    const std::string host = endpoint.host.find(':') == std::string::npos ? endpoint.host : "[" + endpoint.host + "]";
    return endpoint.port == 443 ? host : host + ":" + std::to_string(endpoint.port);
}

// Opens `socket` to the endpoint: the given address, or each address the host name resolves
// to in turn (IPv4 only when a source address is to be bound).
void open_socket(tcp::socket& socket, const Endpoint& endpoint) {
    std::vector<tcp::endpoint> candidates;
    if (!endpoint.address.empty()) {
        candidates.emplace_back(asio::ip::make_address(endpoint.address), endpoint.port);
    } else {
        tcp::resolver resolver(shared_context());
        for (const auto& entry : resolver.resolve(endpoint.host, std::to_string(endpoint.port)))
            if (endpoint.source.empty() || entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
    }
    // Stands as the result when the candidate list is empty, for example when a source address is
    // set and the name has only IPv6 addresses. Otherwise each attempt overwrites it, and the
    // exception carries the last one's error.
    boost::system::error_code error = asio::error::host_not_found;
    for (const auto& candidate : candidates) {
        // A failed attempt leaves the socket open. It is closed first because open() refuses an
        // open socket, and the next candidate may be of another address family.
        if (socket.is_open()) socket.close();
        socket.open(candidate.protocol());
        // Port 0 leaves the local port to the system; only the source address is fixed.
        if (!endpoint.source.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(endpoint.source), 0));
        socket.connect(candidate, error);
        if (!error) break;
    }
    if (error) throw std::runtime_error("connect to " + authority_of(endpoint) + ": " + error.message());
    // Turns off Nagle's algorithm, so a small request is not held back waiting for an earlier
    // segment's acknowledgement, which would distort the measured times.
    socket.set_option(tcp::no_delay(true));
}

void trust(asio::ssl::context& tls, const Endpoint& endpoint) {
    tls.add_certificate_authority(asio::buffer(endpoint.trusted_pem));
    tls.set_verify_mode(asio::ssl::verify_peer);
}

// The server's name is checked against its certificate (a name, or an IP literal).
void name_server(SSL* ssl, const std::string& host) {
    boost::system::error_code error;
    // Parsing serves only as a test: an error means the host is a name and not an IP literal. SNI
    // carries names only, so a literal sends none. This has to run before the handshake, because
    // the name travels in the ClientHello.
    asio::ip::make_address(host, error);
    if (error) SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (error) X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    else X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
}

// ---- HTTP/1.1 with keep-alive ---------------------------------------------------------------

class Http1Transport final : public Transport {
public:
    explicit Http1Transport(const Endpoint& endpoint)
        : authority_(authority_of(endpoint)), tls_(asio::ssl::context::tls_client), stream_(shared_context(), tls_) {
        trust(tls_, endpoint);
        // Reaches the TCP socket below both the TLS and the Beast stream layers; it must be
        // connected before the handshake can use it.
        open_socket(beast::get_lowest_layer(stream_).socket(), endpoint);
        name_server(stream_.native_handle(), endpoint.host);
        stream_.handshake(asio::ssl::stream_base::client);
    }

    // Writes one request and blocks until its answer is parsed. Nothing here reconnects: once the
    // server has closed the connection, the call throws, and the caller needs a new transport.
    Reply exchange(const std::string& method, const std::string& target, const std::string& body) override {
        const bhttp::verb verb = bhttp::string_to_verb(method);
        bhttp::request<bhttp::string_body> request(verb, target, 11);
        request.set(bhttp::field::host, authority_);
        request.set(bhttp::field::user_agent, "acme_load");
        request.keep_alive(true);
        // Only a POST gets a body and its Content-Length; for other methods the body argument is
        // ignored.
        if (verb == bhttp::verb::post) {
            request.set(bhttp::field::content_type, "application/jose+json");
            request.body() = body;
            request.prepare_payload();
        }
        bhttp::write(stream_, request);
        bhttp::response_parser<bhttp::string_body> parser;
        // Allows 4 MiB (1 << 22 bytes); a longer body makes the read throw.
        parser.body_limit(1 << 22);
        // A HEAD answer may carry a Content-Length with no body behind it. Without the skip, the
        // read would wait for bytes that never come.
        if (verb == bhttp::verb::head) parser.skip(true);
        bhttp::read(stream_, buffer_, parser);
        auto& response = parser.get();
        Reply reply;
        reply.status = response.result_int();
        // A header the server did not send reads as an empty string, here and for the nonce.
        reply.location = std::string(response[bhttp::field::location]);
        reply.nonce = std::string(response["Replay-Nonce"]);
        reply.body = std::move(response.body());
        return reply;
    }

private:
    std::string authority_;
    // Declared before stream_, which is constructed from it.
    asio::ssl::context tls_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    // Kept between exchanges, since a read may take in more bytes than the current answer needs.
    beast::flat_buffer buffer_;
};

// ---- HTTP/2 over TLS -------------------------------------------------------------------------

class Http2Transport final : public Transport {
public:
    explicit Http2Transport(const Endpoint& endpoint)
        : authority_(authority_of(endpoint)), tls_(asio::ssl::context::tls_client), stream_(shared_context(), tls_) {
        trust(tls_, endpoint);
        // On the connection itself: the stream's SSL object already exists, so a setting on the
        // context would come too late.
        static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
        // ALPN wants each protocol name preceded by its length, hence the leading 2. The offer is
        // part of the ClientHello, so it must be set before the handshake.
        SSL_set_alpn_protos(stream_.native_handle(), kAlpn, sizeof kAlpn);
        open_socket(stream_.next_layer(), endpoint);
        name_server(stream_.native_handle(), endpoint.host);
        stream_.handshake(asio::ssl::stream_base::client);
        // Stays null with length 0 when the server picks no protocol; the empty view then differs
        // from "h2" and the constructor throws.
        const unsigned char* agreed = nullptr;
        unsigned agreed_length = 0;
        SSL_get0_alpn_selected(stream_.native_handle(), &agreed, &agreed_length);
        if (std::string_view(reinterpret_cast<const char*>(agreed), agreed_length) != "h2")
            throw std::runtime_error("the server did not agree to h2 by ALPN");

        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Transport::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Transport::on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Transport::on_close);
        // The session keeps this as user data and hands it to every callback, so the object must
        // stay at one address while the session lives.
        const int created = nghttp2_session_client_new(&session_, callbacks, this);
        // The session has its own copy of the callback table, so ours is freed at once, before the
        // result is checked.
        nghttp2_session_callbacks_del(callbacks);
        if (created != 0) throw std::runtime_error("nghttp2 session");
        // The first entry limits streams the server may start; the second gives each stream a 4
        // MiB receive window, so a body up to that size need not wait for window updates.
        const std::array<nghttp2_settings_entry, 2> settings{{{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 16},
                                                              {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 22}}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
        // SETTINGS does not change the connection-wide window (stream 0), so that one is raised
        // separately, to 16 MiB.
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
        flush();
    }
    ~Http2Transport() override { nghttp2_session_del(session_); }

    Reply exchange(const std::string& method, const std::string& target, const std::string& body) override {
        // All per-request state is reset before the submission, because the callbacks write to it
        // as soon as bytes are processed.
        reply_ = Reply{};
        closed_ = false;
        close_error_ = 0;
        // Only a pointer is kept; the caller's string stays valid because this call blocks until
        // the stream closes.
        body_ = &body;
        body_sent_ = 0;
        // Held in a local because the header entry only points at its bytes.
        const std::string length = std::to_string(body.size());
        std::vector<nghttp2_nv> headers{header(":method", method), header(":scheme", "https"),
                                        header(":authority", authority_), header(":path", target),
                                        header("user-agent", "acme_load")};
        if (method == "POST") {
            headers.push_back(header("content-type", "application/jose+json"));
            headers.push_back(header("content-length", length));
        }
        nghttp2_data_provider provider{};
        provider.read_callback = &Http2Transport::read_body;
        // nghttp2 copies the headers here. With no provider the request ends with its HEADERS
        // frame; a POST stays open until read_body signals the end. The returned id is how
        // callbacks tell this stream from others.
        stream_id_ = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(),
                                            method == "POST" ? &provider : nullptr, nullptr);
        if (stream_id_ < 0) throw std::runtime_error(std::string("nghttp2 request: ") + nghttp2_strerror(stream_id_));
        flush();
        std::array<std::uint8_t, 16384> incoming{};
        // Each pass feeds received bytes to the session, which runs the callbacks, then sends
        // whatever that made due: acknowledgements, window updates, or more of a body that flow
        // control had stopped. A connection closed by the server makes read_some throw, so the
        // loop cannot spin.
        while (!closed_) {
            const std::size_t got = stream_.read_some(asio::buffer(incoming));
            const auto used = nghttp2_session_mem_recv(session_, incoming.data(), got);
            if (used < 0) throw std::runtime_error(std::string("h2 framing: ") + nghttp2_strerror(static_cast<int>(used)));
            flush();
        }
        // A stream closed with an error discards the partly filled reply.
        if (close_error_ != 0) throw std::runtime_error("h2 stream reset: " + std::string(nghttp2_http2_strerror(close_error_)));
        return std::move(reply_);
    }

private:
    // A header naming bytes that must outlive the request's submission: literals, or strings
    // the caller keeps (a view, so that no temporary string is made for a literal).
    static nghttp2_nv header(std::string_view name, std::string_view value) {
        return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                NGHTTP2_NV_FLAG_NONE};
    }

    // Everything nghttp2 has to send (the request, SETTINGS acknowledgements, window updates).
    void flush() {
        for (;;) {
            const std::uint8_t* data = nullptr;
            // The returned bytes belong to the session and last only until the next call, so they
            // are written in full first. Zero means nothing can go out now, which includes a body
            // waiting for window space.
            const auto length = nghttp2_session_mem_send(session_, &data);
            if (length < 0) throw std::runtime_error(std::string("h2 send: ") + nghttp2_strerror(static_cast<int>(length)));
            if (length == 0) return;
            asio::write(stream_, asio::buffer(data, static_cast<std::size_t>(length)));
        }
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* self_ptr) {
        auto& self = *static_cast<Http2Transport*>(self_ptr);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self.stream_id_) return 0;
        // HTTP/2 header names are lowercase on the wire, so exact comparison is enough.
        const std::string_view key(reinterpret_cast<const char*>(name), name_length);
        const std::string text(reinterpret_cast<const char*>(value), value_length);
        // Informational answers (1xx) come first; the final status overwrites theirs.
        if (key == ":status") self.reply_.status = static_cast<unsigned>(std::stoul(text));
        else if (key == "location") self.reply_.location = text;
        else if (key == "replay-nonce") self.reply_.nonce = text;
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
                       void* self_ptr) {
        auto& self = *static_cast<Http2Transport*>(self_ptr);
        // Runs once per received chunk, so a long body is put together here piece by piece.
        if (stream_id == self.stream_id_) self.reply_.body.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self_ptr) {
        auto& self = *static_cast<Http2Transport*>(self_ptr);
        if (stream_id == self.stream_id_) {
            // This ends the loop in exchange; an error code of 0 means a normal close.
            self.closed_ = true;
            self.close_error_ = error_code;
        }
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                             nghttp2_data_source*, void* self_ptr) {
        auto& self = *static_cast<Http2Transport*>(self_ptr);
        // nghttp2 calls this whenever it can send more. With length 16384 each time, a 40000-byte
        // body goes out as 16384, 16384 and 7232 bytes, the last one marked EOF. An empty body is
        // marked EOF on the first call with 0 bytes.
        const std::size_t n = std::min(length, self.body_->size() - self.body_sent_);
        std::memcpy(buffer, self.body_->data() + self.body_sent_, n);
        self.body_sent_ += n;
        if (self.body_sent_ == self.body_->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    std::string authority_;
    asio::ssl::context tls_;
    asio::ssl::stream<tcp::socket> stream_;
    nghttp2_session* session_ = nullptr;
    std::int32_t stream_id_ = -1;
    bool closed_ = false;
    std::uint32_t close_error_ = 0;
    const std::string* body_ = nullptr;
    std::size_t body_sent_ = 0;
    Reply reply_;
};

}  // namespace

std::unique_ptr<Transport> connect(const Endpoint& endpoint) {
    // The constructors do the blocking connect and handshake, so a transport that is returned is
    // ready for exchange.
    if (endpoint.http2) return std::make_unique<Http2Transport>(endpoint);
    return std::make_unique<Http1Transport>(endpoint);
}

}  // namespace acme_load
