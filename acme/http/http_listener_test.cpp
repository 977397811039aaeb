// The production listener against real clients: curl (HTTP/1.1 keep-alive, HTTP/2 by ALPN and by
// prior knowledge), nghttp and h2load, and raw sockets from Python for the time-outs.

#include "acme/http/http_listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "acme/http/client_address.hpp"
#include "acme/http/http_listener_test_server.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::http {
namespace {

using base::testing::run_command;
using base::testing::shell_quote;
using testing::ListenerTestServer;

// What reached the handler, as the test checks it afterwards.
struct Seen {
    std::string method;
    std::string target;
    std::size_t body_size = 0;
    bool too_large = false;
    std::optional<std::string> host;
    std::string client;
    bool loopback_peer = false;
};

// Answers 413 for a body the listener did not read, else 200 with "METHOD TARGET BODY-SIZE".
class Recorder {
public:
    Handler handler() {
        return [this](Request& request) -> boost::asio::awaitable<Response> {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(Seen{request.method, request.target, request.body.size(), request.body_too_large,
                                     request.headers.get("host") ? std::optional<std::string>(*request.headers.get("host"))
                                                                 : std::nullopt,
                                     client_ip_from_headers(request), request.peer && request.peer->is_loopback()});
            }
            if (request.body_too_large) co_return Response::text(413, "too large");
            Response reply = Response::text(200, request.method + " " + request.target + " " + std::to_string(request.body.size()));
            reply.headers.append("X-Test", "one");
            co_return reply;
        };
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// A self-signed P-256 certificate for localhost and 127.0.0.1, made by the openssl CLI, and a
// server context over it that offers h2 and http/1.1.
class TlsMaterial {
public:
    TlsMaterial() {
        const auto made = run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
                                      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                                      dir_.path("key.pem") + " -out " + dir_.path("cert.pem"));
        if (!made.ok()) throw std::runtime_error(made.output);
    }
    std::shared_ptr<boost::asio::ssl::context> context() const {
        auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        context->use_certificate_chain_file(dir_.path("cert.pem"));
        context->use_private_key_file(dir_.path("key.pem"), boost::asio::ssl::context::pem);
        offer_http2_and_http11(*context);
        return context;
    }
    std::string cacert() const { return " --cacert " + dir_.path("cert.pem") + " "; }
    const base::testing::ScratchDir& dir() const { return dir_; }

private:
    base::testing::ScratchDir dir_{"listener-tls"};
};

const TlsMaterial& tls_material() {
    static const TlsMaterial material;
    return material;
}

struct Transport {
    const char* name;
    bool tls;
    const char* curl_options;  // how curl is told the protocol
    const char* version;       // what curl's %{http_version} then shows
    // Whether curl's next request takes the same connection: curl 7.88 fails to reuse a
    // prior-knowledge HTTP/2 connection (its own fault, mended in curl 8.0), so there each
    // request gets a curl of its own, and nghttp shows the reuse.
    bool curl_reuses = true;
};

const Transport kTransports[] = {
    {"plain HTTP/1.1", false, "--http1.1", "1.1"},
    {"TLS HTTP/1.1", true, "--http1.1", "1.1"},
    {"plain HTTP/2 by prior knowledge", false, "--http2-prior-knowledge", "2", false},
    {"TLS HTTP/2 by ALPN", true, "--http2", "2"},
};

// curl's options for the transport; after "--next" they are given again for the next request.
std::string options(const Transport& transport) {
    return std::string(" -s -S ") + transport.curl_options + (transport.tls ? tls_material().cacert() : " ");
}
std::string curl(const Transport& transport) { return "curl" + options(transport); }
// `first` then `second` (each curl arguments and a URL), on one connection where curl can.
std::string two_requests(const Transport& transport, const std::string& first, const std::string& second) {
    return curl(transport) + first + (transport.curl_reuses ? " --next" + options(transport) : " && " + curl(transport)) + second;
}
// What %{num_connects} shows for the second of `two_requests` when the server kept the connection.
std::string kept(const Transport& transport) { return transport.curl_reuses ? "0" : "1"; }

std::unique_ptr<ListenerTestServer> start(const Transport& transport, Recorder& recorder, ListenerLimits limits = {}) {
    return std::make_unique<ListenerTestServer>(recorder.handler(), transport.tls ? tls_material().context() : nullptr, limits);
}

TEST(HttpListener, EveryTransportServesTheHandlerOnOneKeptAliveConnection) {
    for (const auto& transport : kTransports) {
        SCOPED_TRACE(transport.name);
        Recorder recorder;
        auto server = start(transport, recorder);
        const std::string url = server->base_url();
        const auto out = run_command(two_requests(
            transport, " -H 'X-Forwarded-For: 203.0.113.7' -w ' %{http_version} %{num_connects}\\n' " + url + "/first?x=1",
            " --data-binary hello -w ' %{http_version} %{num_connects}\\n' " + url + "/second"));
        ASSERT_TRUE(out.ok()) << out.output;
        const std::string v = transport.version;
        EXPECT_EQ(out.output, "GET /first?x=1 0 " + v + " 1\nPOST /second 5 " + v + " " + kept(transport) + "\n");
        const auto seen = recorder.seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(seen[0].loopback_peer);
        // A loopback peer's forwarding header names the client, as the rate limiter reads it.
        EXPECT_EQ(seen[0].client, "203.0.113.7");
        EXPECT_EQ(seen[1].client, "127.0.0.1");
        ASSERT_TRUE(seen[0].host.has_value());
        EXPECT_EQ(*seen[0].host, url.substr(url.find("//") + 2));
    }
}

TEST(HttpListener, HeadGetsTheHeaderAndNoBody) {
    for (const auto& transport : kTransports) {
        SCOPED_TRACE(transport.name);
        Recorder recorder;
        auto server = start(transport, recorder);
        // A body sent after the HEAD reply would be read as the start of the second reply.
        const auto out = run_command(two_requests(transport, " -I " + server->base_url() + "/h",
                                                  " -w '|%{num_connects}' " + server->base_url() + "/after"));
        ASSERT_TRUE(out.ok()) << out.output;
        std::string lower = out.output;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(lower.find("content-length: 9"), std::string::npos) << out.output;  // "HEAD /h 0"
        EXPECT_NE(lower.find("x-test: one"), std::string::npos) << out.output;
        EXPECT_TRUE(out.output.ends_with("\r\n\r\nGET /after 0|" + kept(transport))) << out.output;
    }
    // nghttp shows every frame: the HEAD reply's HEADERS end the stream, and no DATA follows.
    Recorder recorder;
    ListenerTestServer server(recorder.handler());
    const auto out = run_command("nghttp -v -H ':method: HEAD' " + server.base_url() + "/h");
    ASSERT_TRUE(out.ok()) << out.output;
    EXPECT_NE(out.output.find("content-length: 9"), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find("recv DATA"), std::string::npos) << out.output;
    // Two requests on the one connection nghttp opens, each answered on its own stream.
    const auto both = run_command("nghttp " + server.base_url() + "/a " + server.base_url() + "/b");
    EXPECT_TRUE(both.output == "GET /a 0GET /b 0" || both.output == "GET /b 0GET /a 0") << both.output;
    EXPECT_EQ(recorder.seen().size(), 3u);
}

TEST(HttpListener, ABodyOverTheLimitIsNotReadAndTheRequestIsMarked) {
    const base::testing::ScratchDir dir("listener-body");
    const std::string at_limit = dir.write("at", std::string(262'144, 'a'));
    const std::string over_limit = dir.write("over", std::string(262'145, 'a'));
    struct Case {
        const char* name;
        const Transport& transport;
        const std::string& file;
        const char* extra;
        bool too_large;
    };
    const Case cases[] = {
        {"h1 at the limit", kTransports[0], at_limit, "", false},
        {"h1 over the limit", kTransports[0], over_limit, "", true},
        {"h1 chunked at the limit", kTransports[0], at_limit, "-H 'Transfer-Encoding: chunked'", false},
        {"h1 chunked over the limit", kTransports[0], over_limit, "-H 'Transfer-Encoding: chunked'", true},
        {"h1 100-continue at the limit", kTransports[0], at_limit, "-H 'Expect: 100-continue'", false},
        {"h1 100-continue over the limit", kTransports[0], over_limit, "-H 'Expect: 100-continue'", true},
        {"h1 over TLS over the limit", kTransports[1], over_limit, "", true},
        {"h2 at the limit", kTransports[2], at_limit, "", false},
        {"h2 over the limit", kTransports[2], over_limit, "", true},
        {"h2 over TLS over the limit", kTransports[3], over_limit, "", true},
        {"h2 without a length over the limit", kTransports[2], over_limit, "-H 'Content-Length:'", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto server = start(c.transport, recorder);
        const auto out = run_command(two_requests(c.transport,
                                                  std::string(" ") + c.extra + " --data-binary @" + c.file + " -w '|%{http_code}\\n' " +
                                                      server->base_url() + "/upload",
                                                  " -w '|%{num_connects}' " + server->base_url() + "/after"));
        ASSERT_TRUE(out.ok()) << out.output;
        const bool h2 = std::string(c.transport.version) == "2";
        // After a 413 an HTTP/1.1 connection closes; an HTTP/2 one carries on.
        const std::string reuse = c.too_large && !h2 ? "1" : kept(c.transport);
        EXPECT_EQ(out.output, (c.too_large ? "too large|413\n" : "POST /upload 262144|200\n") + std::string("GET /after 0|") + reuse);
        const auto seen = recorder.seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].too_large, c.too_large);
        EXPECT_EQ(seen[0].body_size, c.too_large ? 0u : 262'144u);
    }
}

TEST(HttpListener, AHeaderOverTheCapEndsTheRequestBeforeTheHandler) {
    for (const auto& transport : {kTransports[0], kTransports[2]}) {
        SCOPED_TRACE(transport.name);
        Recorder recorder;
        ListenerLimits limits;
        limits.header_limit = 4096;
        auto server = start(transport, recorder, limits);
        const auto refused = run_command(curl(transport) + " -H 'X-Big: " + std::string(5000, 'b') + "' " + server->base_url() + "/");
        EXPECT_FALSE(refused.ok()) << refused.output;
        const auto fine = run_command(curl(transport) + " -H 'X-Big: " + std::string(3000, 'b') + "' " + server->base_url() + "/");
        EXPECT_EQ(fine.output, "GET / 0");
        EXPECT_EQ(recorder.seen().size(), 1u);
    }
}

// A raw client that sends `payload` (Python bytes literal) and reports whether the server closed
// the connection within `wait` seconds ("closed") or not ("open"), after the bytes it got.
std::string raw_client(std::uint16_t port, const std::string& payload, bool tls, double wait) {
    const std::string script =
        "import socket,ssl,sys,time\n"
        "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\n"
        "if " + (tls ? "True" : "False") + ":\n"
        "  c=ssl.create_default_context(); c.check_hostname=False; c.verify_mode=ssl.CERT_NONE\n"
        "  s=c.wrap_socket(s)\n"
        "s.sendall(" + payload + ")\n"
        "s.settimeout(" + std::to_string(wait) + ")\n"
        "got=b''\n"
        "try:\n"
        "  while True:\n"
        "    d=s.recv(65536)\n"
        "    if not d: print(len(got),'closed'); break\n"
        "    got+=d\n"
        "except socket.timeout: print(len(got),'open')\n"
        "except (ConnectionResetError, ssl.SSLError): print(len(got),'closed')\n";
    return run_command("python3 -c " + shell_quote(script)).output;
}

TEST(HttpListener, SilentAndIdleConnectionsAreClosedAfterTheirTimeouts) {
    ListenerLimits limits;
    limits.tls_handshake_timeout = std::chrono::milliseconds(300);
    limits.header_timeout = std::chrono::milliseconds(300);
    limits.idle_timeout = std::chrono::milliseconds(300);
    limits.body_timeout = std::chrono::milliseconds(300);
    Recorder recorder;
    ListenerTestServer plain(recorder.handler(), nullptr, limits);
    ListenerTestServer tls(recorder.handler(), tls_material().context(), limits);
    // A TCP client that never starts the handshake.
    EXPECT_EQ(run_command("python3 -c " + shell_quote("import socket\ns=socket.create_connection(('127.0.0.1'," +
                                                      std::to_string(tls.port()) +
                                                      "))\ns.settimeout(5)\nprint('closed' if s.recv(1)==b'' else 'data')"))
                  .output,
              "closed\n");
    struct Case {
        const char* name;
        bool tls;
        std::string payload;
        bool answered;
    };
    const Case cases[] = {
        {"half a header", false, "b'GET / HTTP/1.1\\r\\nHost: x\\r\\n'", false},
        {"half a body", false, "b'POST / HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 10\\r\\n\\r\\nabc'", false},
        {"idle after a reply", false, "b'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'", true},
        {"idle after a reply over TLS", true, "b'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'", true},
        // The preface and an empty SETTINGS frame, then nothing: the server's SETTINGS, its
        // acknowledgement and a GOAWAY come back before it closes.
        {"HTTP/2 without a request", false, "b'PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n\\x00\\x00\\x00\\x04\\x00\\x00\\x00\\x00\\x00'", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = raw_client(c.tls ? tls.port() : plain.port(), c.payload, c.tls, 5.0);
        EXPECT_TRUE(out.ends_with(" closed\n")) << out;
        EXPECT_EQ(out.starts_with("0 "), !c.answered) << out;
    }
}

TEST(HttpListener, ManyConcurrentHttp2StreamsWithinTheAdvertisedCap) {
    Recorder recorder;
    ListenerTestServer plain(recorder.handler());
    ListenerTestServer tls(recorder.handler(), tls_material().context());
    const auto settings = run_command("nghttp -v " + plain.base_url() + "/s");
    ASSERT_TRUE(settings.ok()) << settings.output;
    EXPECT_NE(settings.output.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):128]"), std::string::npos) << settings.output;
    for (const std::string& url : {plain.base_url(), tls.base_url()}) {
        const auto load = run_command("h2load -n 2000 -c 4 -m 200 " + url + "/load");
        ASSERT_TRUE(load.ok()) << load.output;
        EXPECT_NE(load.output.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << load.output;
    }
}

TEST(HttpListener, AFailedAcceptIsRetriedAndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own runtime needs descriptors too: with none left it reports faults of its
    // own making. The release build runs this test.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    Recorder recorder;
    ListenerTestServer server(recorder.handler());
    // The client connects while the server's process has no descriptor left, so accepting fails
    // (EMFILE) until the descriptors are given back; it is answered after that.
    const std::string script = "import socket,time\ntime.sleep(0.3)\n"
                               "s=socket.create_connection(('127.0.0.1'," + std::to_string(server.port()) + "))\n"
                               "s.settimeout(5)\ns.sendall(b'GET /late HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n')\n"
                               "got=b''\nwhile True:\n  d=s.recv(4096)\n  if not d: break\n  got+=d\n"
                               "print(got.split(b'\\r\\n\\r\\n',1)[1].decode())\n";
    FILE* client = ::popen(("python3 -c " + shell_quote(script)).c_str(), "r");
    ASSERT_NE(client, nullptr);
    std::vector<int> hoard;
    for (int fd; (fd = ::dup(0)) >= 0;) hoard.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const bool answered_while_starved = !recorder.seen().empty();
    for (int fd : hoard) ::close(fd);
    std::string out;
    char buffer[256];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, client)) > 0;) out.append(buffer, got);
    ::pclose(client);
    EXPECT_FALSE(answered_while_starved);
    EXPECT_EQ(out, "GET /late 0\n");
}

TEST(HttpListener, ServingIgnoresSigpipe) {
    Recorder recorder;
    ListenerTestServer server(recorder.handler());
    ASSERT_TRUE(run_command("curl -s " + server.base_url() + "/").ok());
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(HttpListener, AnOccupiedPortIsAnErrorValue) {
    boost::asio::io_context context;
    auto first = bind_listener(context.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(first.has_value());
    const auto port = first->local_endpoint().port();
    auto second = bind_listener(context.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), port});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Failed to bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

}  // namespace
}  // namespace drelm::acme::http
