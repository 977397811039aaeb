/*
 * Turns a plain Request-to-Response handler into something a real TLS client can call. The
 * constructor makes a self-signed certificate, opens a port the system picks, queues accept_loop
 * on context_ and then starts the threads that run it. accept_loop gives each connection a serve
 * coroutine, which does the handshake, then reads, calls handler_ and writes in turn until an
 * error or a close. Connections share handler_, so a handler that keeps state has to guard it: two
 * calls may run at once on different threads.
 */
#pragma once
// Test-only: a small HTTPS/1.1 server on loopback over Boost.Beast that hands every request to
// one `Handler` (the test's own route table) and writes its reply back, keep-alive included, so
// that real clients (curl, certbot, lego, python) can talk to handlers and layers. Its
// certificate is made at start for "localhost", 127.0.0.1 and ::1; `certificate_pem()` gives it
// to clients as their trust anchor. The server runs on threads of its own until destroyed.
//
// Only tests include this file: it pulls in Beast, whose templates are slow to compile.

#include <utility>  // before any Asio header

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "acme/http/http_message.hpp"

namespace drelm::acme::http::testing {

class HttpsTestServer {
public:
    // `threads` I/O threads serve the connections; the handler runs on them.
    explicit HttpsTestServer(Handler handler, unsigned threads = 2, std::uint64_t body_limit = 1 << 20)
        : handler_(std::move(handler)), body_limit_(body_limit), tls_(boost::asio::ssl::context::tls_server) {
        make_certificate();
        boost::asio::ip::tcp::endpoint where(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(where.protocol());
        acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor_.bind(where);
        acceptor_.listen();
        // Port 0 let the system choose, so the real number is known only after bind.
        port_ = acceptor_.local_endpoint().port();
        // Queued before the threads start: run() returns at once on a context without work, and
        // the threads would end.
        boost::asio::co_spawn(context_, accept_loop(), boost::asio::detached);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;
    // stop() abandons open connections rather than letting them finish. The joins come before the
    // members are destroyed, since the threads still use them; a handler that blocks holds up the
    // join.
    ~HttpsTestServer() {
        context_.stop();
        for (auto& thread : threads_) thread.join();
    }

    std::uint16_t port() const { return port_; }
    // "https://localhost:PORT", the base clients are pointed at.
    std::string base_url() const { return "https://localhost:" + std::to_string(port_); }
    const std::string& certificate_pem() const { return certificate_pem_; }

private:
    void make_certificate() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (key == nullptr || cert == nullptr) throw std::runtime_error("test server key");
        // The field counts from zero, so 2 means X.509 v3, which extensions need.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        // Clients match the host against the alternative names when these are present, not against
        // CN. "IP:::1" is the prefix "IP:" followed by ::1.
        for (const auto& [nid, value] : std::vector<std::pair<int, const char*>>{
                 {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                 {NID_basic_constraints, "critical,CA:TRUE"},
                 {NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, extension, -1);
            // X509_add_ext stores a copy, so this one still has to be freed here.
            X509_EXTENSION_free(extension);
        }
        // Signs the finished contents; a field changed after this would break the signature.
        X509_sign(cert, key, EVP_sha256());
        certificate_pem_ = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
        const std::string key_pem =
            to_pem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(cert);
        EVP_PKEY_free(key);
        tls_.use_certificate_chain(boost::asio::buffer(certificate_pem_));
        tls_.use_private_key(boost::asio::buffer(key_pem), boost::asio::ssl::context::pem);
    }

    template <typename Write>
    static std::string to_pem(Write write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        // The memory belongs to the BIO and has no terminating zero, so it is copied by length
        // before BIO_free.
        std::string out(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        return out;
    }

    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::asio::ip::tcp::socket socket(context_);
            boost::system::error_code error;
            // Errors arrive in `error` instead of as exceptions; the first one ends accepting,
            // while connections already open go on.
            co_await acceptor_.async_accept(socket, boost::asio::redirect_error(boost::asio::use_awaitable, error));
            if (error) co_return;
            boost::asio::co_spawn(context_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
        namespace beast = boost::beast;
        namespace bhttp = boost::beast::http;
        boost::system::error_code error;
        // Read before the socket moves into the stream. The overload with `error` keeps a client
        // that has already left from causing a throw here.
        const auto peer = socket.remote_endpoint(error).address();
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls_);
        co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                        boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error) co_return;
        // Outlives the single request: bytes read past its end belong to the next one on this
        // connection.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser serves one message, so each pass makes its own. A body above the limit
            // fails the read and ends the connection without a reply.
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(body_limit_);
            co_await bhttp::async_read(stream, buffer, parser, boost::asio::redirect_error(boost::asio::use_awaitable, error));
            if (error) break;
            auto& incoming = parser.get();
            Request request;
            request.method = std::string(incoming.method_string());
            request.target = std::string(incoming.target());
            for (const auto& field : incoming) request.headers.append(std::string(field.name_string()), std::string(field.value()));
            request.body = std::move(incoming.body());
            request.peer = peer;
            // An exception from the handler leaves this coroutine and detached drops it: the
            // client sees the connection close with no reply.
            Response reply = checked_for_wire(co_await handler_(request));
            bhttp::response<bhttp::string_body> outgoing(static_cast<bhttp::status>(reply.status), incoming.version());
            // insert, unlike set, keeps repeated names such as two Set-Cookie lines.
            for (const auto& field : reply.headers.fields()) outgoing.insert(field.name, field.value);
            if (request.method == "HEAD") {
                // A HEAD reply announces the length a GET would have but carries no body: for "ok"
                // it says Content-Length 2 and sends nothing after the headers. prepare_payload
                // would count the empty body instead.
                outgoing.content_length(reply.body.size());
            } else {
                outgoing.body() = std::move(reply.body);
                outgoing.prepare_payload();
            }
            outgoing.keep_alive(incoming.keep_alive());
            const bool keep = outgoing.keep_alive();
            if (request.method == "HEAD") {
                bhttp::response_serializer<bhttp::string_body> serializer(outgoing);
                co_await bhttp::async_write_header(stream, serializer,
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, error));
            } else {
                co_await bhttp::async_write(stream, outgoing, boost::asio::redirect_error(boost::asio::use_awaitable, error));
            }
            if (error || !keep) break;
        }
        // Sends the TLS close notice, without which a client may report a cut-off reply; a failure
        // here changes nothing.
        co_await stream.async_shutdown(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    }

    Handler handler_;
    std::uint64_t body_limit_;
    boost::asio::io_context context_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_{context_};
    std::uint16_t port_ = 0;
    std::string certificate_pem_;
    std::vector<std::thread> threads_;
};

}  // namespace drelm::acme::http::testing
