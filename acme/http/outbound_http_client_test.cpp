/*
 * Checks the outbound HTTP client end to end by sending real requests to peers on loopback ports
 * and comparing what comes back, and often what the peer recorded, with the expected values. A
 * single request goes from request_for through fetch_now, which has fetch make a client on a fresh
 * io_context and run drive it to the end. The tests on concurrency and cancellation manage the
 * client's lifetime themselves, and two of them gather results in a Collected. A peer has to exist
 * before the URL is built, since its port goes into it. The https test also needs bash and the
 * openssl command.
 */
#include "acme/http/outbound_http_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acme/http/testing/scripted_http_peer.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/quiet_child.hpp"

extern char** environ;

namespace drelm::acme::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScriptedHttpPeer;
using Kind = OutboundHttpError::Kind;
using Outcome = base::Result<OutboundResponse, OutboundHttpError>;

// Runs the coroutine on an io_context served by `threads` threads and returns its result.
template <typename T>
T run(asio::awaitable<T> operation, int threads = 3) {
    // A fresh context for each call keeps one test's handlers out of the next. The optional lets T
    // go without a default constructor, and the exception pointer carries a throw out of the
    // coroutine.
    asio::io_context context;
    std::optional<T> out;
    std::exception_ptr failure;
    // The wrapper is a coroutine lambda taking references to this frame. That holds because this
    // function does not return before context.run() has come back on every thread.
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
                   [&](std::exception_ptr e) { failure = e; });
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread serves the context too: threads = 3 adds two pool
    // threads, and threads = 1 adds none.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { context.run(); });
    context.run();
    for (auto& thread : pool) thread.join();
    // Checked before `out` is read, because a coroutine that threw never filled it.
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// Sends one request through a client made for it.
asio::awaitable<Outcome> fetch(OutboundRequest request) {
    // The client lives in this coroutine's frame, and the send is awaited before the frame's
    // locals are destroyed. Returning the awaitable without awaiting it would drop the client
    // first and cancel the request.
    auto client = OutboundHttpClient::create(co_await asio::this_coro::executor);
    if (!client) co_return base::Err(client.error());
    co_return co_await client->send(std::move(request));
}

// Blocks the calling test thread until the request has ended, so a test may read the outcome and
// the peer's records straight afterwards.
Outcome fetch_now(OutboundRequest request) { return run(fetch(std::move(request))); }

// A GET of `url`, with the changes `edit` makes.
OutboundRequest request_for(std::string url, const std::function<void(OutboundRequest&)>& edit = {}) {
    // A named object, changed in place and then returned, so that no request is brace-initialised
    // inside a co_await expression. An empty `edit` leaves the defaults as they are.
    OutboundRequest request(std::move(url));
    if (edit) edit(request);
    return request;
}

std::string url(const ScriptedHttpPeer& peer, std::string_view path = "/") {
    return "http://127.0.0.1:" + std::to_string(peer.port()) + std::string(path);
}

// A loopback port nobody listens on (it was free a moment ago).
std::uint16_t closed_port() {
    // The peer takes a free port and gives it up when this function returns. The port number is
    // copied into the return value before the peer's destructor runs.
    ScriptedHttpPeer peer("127.0.0.1", 0, ScriptedHttpPeer::respond(""));
    return peer.port();
}

// Puts the kind's name before the error's own text, so one string shows both, as in "Cancelled:
// Request cancelled". A success gives just its status, as in "status 200".
std::string describe(const Outcome& outcome) {
    if (outcome) return "status " + std::to_string(outcome->status);
    return std::string(OutboundHttpError::name_of(outcome.error().kind())) + ": " + outcome.error().to_string();
}

// Each case is the exact bytes a peer sends, paired with the response they must parse to. Between
// them they cover the ways a body can end: a length, chunks, the close of the connection, and a
// status that has no body.
TEST(OutboundHttpClientTest, ResponsesComeBackWithStatusReasonHeadersInOrderAndBody) {
    struct Case {
        std::string name;
        std::string raw;
        int status;
        std::string reason;
        std::vector<HttpHeader> headers;
        std::string body;
    };
    // Header values lose the blanks around them ("  b " becomes "b") but names keep their letter
    // case. The chunked case joins "abc" and "de" into "abcde" and still reports its
    // Transfer-Encoding header. The interim 103 must leave neither its status nor its Link header
    // behind.
    const std::vector<Case> cases = {
        {"headers kept in order, repeats included",
         "HTTP/1.1 404 Not Found\r\nX-One: a\r\nX-Two:  b \r\nx-one: c\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
         404, "Not Found",
         {{"X-One", "a"}, {"X-Two", "b"}, {"x-one", "c"}, {"Content-Length", "5"}, {"Connection", "close"}},
         "hello"},
        {"reason as the peer wrote it", "HTTP/1.1 200 Fine Thanks\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         200, "Fine Thanks", {{"Content-Length", "0"}, {"Connection", "close"}}, ""},
        {"no reason phrase", "HTTP/1.1 299\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 299, "",
         {{"Content-Length", "2"}, {"Connection", "close"}}, "ok"},
        {"an interim response is not the answer",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx",
         201, "Created", {{"Content-Length", "1"}, {"Connection", "close"}}, "x"},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         200, "OK", {{"Transfer-Encoding", "chunked"}, {"Connection", "close"}}, "abcde"},
        {"body up to the close", "HTTP/1.0 200 OK\r\n\r\nuntil close", 200, "OK", {}, "until close"},
        {"no content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 204, "No Content",
         {{"Connection", "close"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer("127.0.0.1", 0, ScriptedHttpPeer::respond(c.raw));
        const auto outcome = fetch_now(request_for(url(peer, "/path?q=1")));
        // An ASSERT, not an EXPECT, because the lines below read the response, which a failed
        // outcome does not hold.
        ASSERT_TRUE(outcome) << describe(outcome);
        EXPECT_EQ(outcome->status, c.status);
        EXPECT_EQ(outcome->reason, c.reason);
        EXPECT_EQ(outcome->headers, c.headers);
        EXPECT_EQ(outcome->body, c.body);
    }
}

// Needs no peer: the lookup works on the header list alone. Both entries match "LOCATION", so the
// result also shows that list order decides.
TEST(OutboundHttpClientTest, HeaderLookupIgnoresLetterCaseAndTakesTheFirst) {
    OutboundResponse response;
    response.headers = {{"Location", "/a"}, {"location", "/b"}};
    EXPECT_EQ(response.header("LOCATION"), "/a");
    EXPECT_EQ(response.header("Retry-After"), std::nullopt);
}

TEST(OutboundHttpClientTest, GetSendsHostAndNoUserAgent) {
    ScriptedHttpPeer peer("127.0.0.1", 0, ScriptedHttpPeer::respond(ScriptedHttpPeer::response("HTTP/1.1 200 OK", "")));
    ASSERT_TRUE(fetch_now(request_for(url(peer, "/.well-known/x?y=1"))));
    // Read only after the fetch has finished, when the peer has the request on record.
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.request_line(), "GET /.well-known/x?y=1 HTTP/1.1");
    // The port is part of Host because it is not the default one for http.
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
    EXPECT_EQ(request.header("Proxy-Connection"), std::nullopt);
}

// libcurl may add "Expect: 100-continue" to a large upload and hold the body back for an interim
// answer. This peer is scripted with a final response only, so the header must not be sent.
TEST(OutboundHttpClientTest, PostSendsItsHeadersBodyAndUserAgentWithoutWaitingForContinue) {
    ScriptedHttpPeer peer("127.0.0.1", 0,
                          ScriptedHttpPeer::respond(ScriptedHttpPeer::response("HTTP/1.1 200 OK", "done")));
    // 307,200 bytes, so the upload has to be continued over several writes. The marked first and
    // last bytes make a body that is cut short or shifted differ from the original.
    std::string body(300 * 1024, 'b');  // more than one socket buffer
    body.front() = '<';
    body.back() = '>';
    const auto outcome = fetch_now(request_for(url(peer, "/submit"), [&](OutboundRequest& r) {
        r.method = "POST";
        r.headers = {{"Content-Type", "application/pkcs10"}, {"X-Trace", "1"}};
        r.body = body;
        r.user_agent = "drelm-test/1";
    }));
    ASSERT_TRUE(outcome) << describe(outcome);
    EXPECT_EQ(outcome->body, "done");
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.request_line(), "POST /submit HTTP/1.1");
    EXPECT_EQ(request.header("Content-Type"), "application/pkcs10");
    EXPECT_EQ(request.header("X-Trace"), "1");
    EXPECT_EQ(request.header("User-Agent"), "drelm-test/1");
    EXPECT_EQ(request.header("Expect"), std::nullopt);
    EXPECT_EQ(request.body, body);
}

// The cap is inclusive: with max_body_bytes at 10, ten bytes pass and eleven fail. The failing
// cases differ in what the client can know beforehand: a stated length, chunks of 6 + 5 = 11
// bytes, or no length at all.
TEST(OutboundHttpClientTest, BodyLongerThanTheCapFailsAfterTheHead) {
    struct Case {
        std::string name;
        std::string raw;
        bool fits;
    };
    const std::string ten(10, 'x');
    const std::vector<Case> cases = {
        {"exactly the cap", ScriptedHttpPeer::response("HTTP/1.1 200 OK", ten), true},
        {"one byte more", ScriptedHttpPeer::response("HTTP/1.1 200 OK", ten + "x"), false},
        {"chunked, one byte more",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n6\r\nxxxxxx\r\n5\r\nxxxxx\r\n0\r\n\r\n",
         false},
        {"without a length, far more",
         "HTTP/1.0 200 OK\r\n\r\n" + std::string(200000, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer("127.0.0.1", 0, ScriptedHttpPeer::respond(c.raw));
        const auto outcome = fetch_now(request_for(url(peer), [](OutboundRequest& r) { r.max_body_bytes = 10; }));
        if (c.fits) {
            ASSERT_TRUE(outcome) << describe(outcome);
            EXPECT_EQ(outcome->body, ten);
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), Kind::BodyTooLarge);
        // The text names the cap and not the body's size, so the same wording fits a body whose
        // full length was never learned.
        EXPECT_EQ(outcome.error().to_string(), "Response body too large: more than 10 bytes");
        // Holds even where the announced length alone shows that the body is too long: the head
        // was complete by then.
        EXPECT_TRUE(outcome.error().head_received());
    }
}

// A refusal comes before a byte of the response, so head_received must be false. Only the start of
// the message is compared, as the rest may vary.
TEST(OutboundHttpClientTest, RefusedConnectionIsAConnectFailure) {
    const auto outcome = fetch_now(request_for("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), Kind::Connect) << describe(outcome);
    EXPECT_THAT(outcome.error().to_string(), HasSubstr("Connection failed: "));
    EXPECT_FALSE(outcome.error().head_received());
}

TEST(OutboundHttpClientTest, PinnedAddressesAreTriedInOrderUnderTheUrlsHostName) {
    ScriptedHttpPeer peer("127.0.0.1", 0, ScriptedHttpPeer::respond(ScriptedHttpPeer::response("HTTP/1.1 200 OK", "pinned")));
    const std::string port = std::to_string(peer.port());
    const auto v4 = [](const char* text) { return boost::asio::ip::make_address(text); };

    // Nothing listens on 127.0.0.2: the second address answers, asked for the URL's host.
    auto outcome = fetch_now(request_for("http://pinned.invalid:" + port + "/x",
                                        [&](OutboundRequest& r) { r.connect_addresses = {v4("127.0.0.2"), v4("127.0.0.1")}; }));
    ASSERT_TRUE(outcome) << describe(outcome);
    // The .invalid domain is reserved and never resolves, so getting an answer at all shows that
    // the URL's host was not looked up.
    EXPECT_EQ(outcome->body, "pinned");
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].header("Host"), "pinned.invalid:" + port);

    // Every address refused: one failure naming each.
    outcome = fetch_now(request_for("http://pinned.invalid:" + port + "/x",
                                   [&](OutboundRequest& r) { r.connect_addresses = {v4("127.0.0.2"), v4("127.0.0.3")}; }));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), Kind::Connect);
    EXPECT_THAT(outcome.error().detail(), HasSubstr("127.0.0.2"));
    EXPECT_THAT(outcome.error().detail(), HasSubstr("127.0.0.3"));
    // Still the one request from the first fetch: the second had no address that leads to this
    // peer.
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(OutboundHttpClientTest, HostNameIsResolvedByTheSystemWhenNothingIsPinned) {
    // Listens on IPv4 only. Where localhost also resolves to ::1, the client has to get past that
    // address to 127.0.0.1.
    ScriptedHttpPeer peer("127.0.0.1", 0, ScriptedHttpPeer::respond(ScriptedHttpPeer::response("HTTP/1.1 200 OK", "named")));
    const auto outcome = fetch_now(request_for("http://localhost:" + std::to_string(peer.port()) + "/"));
    ASSERT_TRUE(outcome) << describe(outcome);
    EXPECT_EQ(outcome->body, "named");
}

// Bytes that keep arriving must not extend the deadline, so two of the peers trickle instead of
// staying silent. head_received turns on whether the whole head came in time: a head that is
// itself trickling counts as not received.
TEST(OutboundHttpClientTest, DeadlineEndsSilentAndTricklingPeers) {
    struct Case {
        std::string name;
        ScriptedHttpPeer::Script script;
        bool head_received;
    };
    const std::vector<Case> cases = {
        {"silent after the request", ScriptedHttpPeer::silent(), false},
        {"head sent, body trickling",
         ScriptedHttpPeer::trickle("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", std::string(100, 'x'), 50ms), true},
        {"head trickling", ScriptedHttpPeer::trickle("", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 50ms), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer("127.0.0.1", 0, c.script);
        // Taken before the client is made, so the measured time covers its set-up as well as the
        // request.
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = fetch_now(request_for(url(peer), [](OutboundRequest& r) { r.timeout = 700ms; }));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), Kind::Timeout) << describe(outcome);
        EXPECT_THAT(outcome.error().to_string(), HasSubstr("Request timed out: "));
        EXPECT_EQ(outcome.error().head_received(), c.head_received);
        // The lower bound leaves 50 ms of slack under the 700 ms deadline. The upper one is
        // generous for slow machines yet far below the request's default of 30 s, so a client that
        // ignored the given timeout would fail here.
        EXPECT_GE(elapsed, 650ms);
        EXPECT_LT(elapsed, 5s);  // the deadline, not some default of the library
    }
}

// Sets environment variables for the scope of one test.
class ScopedEnvironment {
public:
    // Notes the old value before overwriting it. The value is copied into a string, because the
    // pointer from getenv may go stale once the variable is changed.
    void set(const char* name, const std::string& value) {
        const char* old = ::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // Goes backwards so that a name set twice ends at its first value: after A, then B, then
        // C, the list holds A and B, and undoing B before A leaves A.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    // In the order of the set() calls. No value means that the variable did not exist, so it is
    // removed again and not set to an empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Proxy and target answer with different bodies, so the body alone tells which of them served the
// request.
TEST(OutboundHttpClientTest, ProxiesFromTheEnvironmentAreNeverUsed) {
    ScriptedHttpPeer proxy("127.0.0.1", 0, ScriptedHttpPeer::respond(ScriptedHttpPeer::response("HTTP/1.1 200 OK", "proxy")));
    ScriptedHttpPeer target("127.0.0.1", 0, ScriptedHttpPeer::respond(ScriptedHttpPeer::response("HTTP/1.1 200 OK", "direct")));
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnvironment environment;
    // libcurl reads http_proxy in lower case only but accepts the other names in either case, so
    // both spellings are set.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        environment.set(name, proxy_url);
    environment.set("no_proxy", "");
    environment.set("NO_PROXY", "");
    const auto outcome = fetch_now(request_for(url(target)));
    ASSERT_TRUE(outcome) << describe(outcome);
    EXPECT_EQ(outcome->body, "direct");
    // Stricter than the body check: it also catches a client that tries the proxy first and then
    // falls back to a direct connection.
    EXPECT_EQ(proxy.connections(), 0u);
}

// Each request has one fault, and the error has to come from the client's own checks. The header
// case matters most: its value would otherwise put a second header, X-B, on the wire.
TEST(OutboundHttpClientTest, FaultyRequestsFailBeforeAnyTraffic) {
    ScriptedHttpPeer peer("127.0.0.1", 0, ScriptedHttpPeer::respond(ScriptedHttpPeer::response("HTTP/1.1 200 OK", "")));
    const std::string base = url(peer);
    struct Case {
        std::string name;
        OutboundRequest request;
        std::string text;
    };
    // Starts from a valid URL of the peer, so the edit is the only thing wrong with the request.
    auto edited = [&](std::function<void(OutboundRequest&)> edit) { return request_for(base, std::move(edit)); };
    const std::vector<Case> cases = {
        {"another scheme", request_for("ftp://127.0.0.1:" + std::to_string(peer.port()) + "/"),
         "Invalid request: only http and https URLs are fetched, not 'ftp://127.0.0.1:" + std::to_string(peer.port()) + "/'"},
        {"no scheme", request_for("127.0.0.1/"), "Invalid request: only http and https URLs are fetched, not '127.0.0.1/'"},
        {"blank in the URL", request_for(base + "a b"), "Invalid request: the URL holds a blank or a line break"},
        {"method not a token", edited([](OutboundRequest& r) { r.method = "GE T"; }),
         "Invalid request: method 'GE T' is not a token"},
        {"line break in a header", edited([](OutboundRequest& r) { r.headers = {{"X-A", "1\r\nX-B: 2"}}; }),
         "Invalid request: the value of header X-A holds a line break"},
        {"header name not a token", edited([](OutboundRequest& r) { r.headers = {{"X A", "1"}}; }),
         "Invalid request: header name 'X A' is not a token"},
        {"malformed URL", request_for("http://[::1/"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = fetch_now(c.request);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), Kind::InvalidRequest) << describe(outcome);
        // A case without a text checks the kind only.
        if (!c.text.empty()) {
            EXPECT_EQ(outcome.error().to_string(), c.text);
        }
    }
    // Counted once after the loop, as the cases share this peer. Connections are counted, not
    // requests, so merely connecting would show up too.
    EXPECT_EQ(peer.connections(), 0u);
}

// --- https ---------------------------------------------------------------------------------

// A CA and a server certificate for "localhost" made with the openssl command, and
// `openssl s_server -www` presenting it on a loopback port.
class TlsPeer {
public:
    // Makes the certificates, starts the server and waits for its port. If a step throws, the
    // destructor does not run, so kill is never called with the initial pid of -1, which would
    // signal every process this user may signal.
    TlsPeer() {
        const std::string d = dir_.path().string();
        // Builds a CA, a leaf signed by it, and a second CA with the same subject but another key,
        // so that matching the issuer by name is not enough to pass. The leaf names localhost in
        // subjectAltName, where the name check looks. -nodes leaves the keys unencrypted, so no
        // passphrase is asked for, and set -e stops at the first command that fails.
        const std::string script =
            "set -e; cd '" + d + "'; "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
            "  -subj /CN=drelm-test-ca -days 2 -addext basicConstraints=critical,CA:TRUE "
            "  -addext keyUsage=critical,keyCertSign,cRLSign; "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost; "
            "printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > leaf.ext; "
            "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext; "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem "
            "  -subj /CN=drelm-test-ca -days 2 -addext basicConstraints=critical,CA:TRUE";
        const auto made = base::testing::run_command("bash -c " + base::testing::shell_quote(script));
        if (!made.ok()) throw std::runtime_error("openssl: " + made.output);
        port_ = closed_port();
        std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_),
                                         "-cert", d + "/leaf.pem", "-key", d + "/leaf.key", "-www"};
        pid_ = base::testing::spawn_quietly(std::move(args));
        if (pid_ <= 0) throw std::runtime_error("openssl s_server cannot be started");
        // The spawn returns before s_server has bound its port, so the port is probed up to 500
        // times with 10 ms between tries, about 5 s in all.
        for (int i = 0; i < 500 && !listening(); ++i) std::this_thread::sleep_for(10ms);
    }
    ~TlsPeer() {
        ::kill(pid_, SIGTERM);
        // Waiting reaps the child and also makes sure it has exited before dir_, destroyed after
        // this body, goes away with the key files.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
    // A CA of the same name that did not issue the peer's certificate.
    std::string other_ca_file() const { return (dir_.path() / "other.pem").string(); }
    std::string ca_pem() const { return dir_.read_text("ca.pem"); }
    std::string other_ca_pem() const { return dir_.read_text("other.pem"); }
    // The host chosen here is the name the certificate is checked against. It need not resolve as
    // long as the request pins the address.
    std::string url(std::string_view host) const { return "https://" + std::string(host) + ":" + std::to_string(port_) + "/"; }

private:
    // Tries a plain TCP connect and closes it without a TLS handshake. Each probe uses a new
    // socket, as one whose connect failed cannot be relied on for another try.
    bool listening() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    base::testing::ScratchDir dir_{"drelm-tls-peer"};
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

TEST(OutboundHttpClientTest, HttpsVerifiesThePeerAgainstTheGivenRootsUnlessTurnedOff) {
    TlsPeer peer;
    // Pinned in every case, so that other.invalid reaches the peer too and is turned down for its
    // name, not for failing to resolve.
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    struct Case {
        std::string name;
        std::string host;
        TlsSettings tls;
        bool passes;
    };
    // The order matters for the last case: it repeats the second one after extra roots have been
    // in use. Each case has its own client, so it would reveal roots kept in state that clients
    // share.
    const std::vector<Case> cases = {
        {"trusted root, right name", "localhost", {.verify = true, .ca_file = peer.ca_file()}, true},
        {"system roots only", "localhost", {.verify = true}, false},
        {"trusted root, another name", "other.invalid", {.verify = true, .ca_file = peer.ca_file()}, false},
        {"verification off", "other.invalid", {.verify = false}, true},
        {"extra root beside the system's", "localhost", {.verify = true, .extra_roots_pem = peer.ca_pem()}, true},
        {"extra root beside another root file", "localhost",
         {.verify = true, .ca_file = peer.other_ca_file(), .extra_roots_pem = peer.ca_pem()}, true},
        {"another root file alone", "localhost", {.verify = true, .ca_file = peer.other_ca_file()}, false},
        {"extra root of another CA", "localhost", {.verify = true, .extra_roots_pem = peer.other_ca_pem()}, false},
        {"extra root text without a certificate", "localhost", {.verify = true, .extra_roots_pem = "not a PEM"}, false},
        {"extra root, another name", "other.invalid", {.verify = true, .extra_roots_pem = peer.ca_pem()}, false},
        // An earlier transfer's extra root stays with that transfer.
        {"system roots only, after extra roots", "localhost", {.verify = true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = fetch_now(request_for(peer.url(c.host), [&](OutboundRequest& r) {
            r.connect_addresses = {loopback};
            r.tls = c.tls;
        }));
        if (c.passes) {
            ASSERT_TRUE(outcome) << describe(outcome);
            EXPECT_EQ(outcome->status, 200);
            // With -www, s_server answers a GET with an HTML status page, so this text shows that
            // the reply came through the TLS connection.
            EXPECT_THAT(outcome->body, HasSubstr("<HTML>"));
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind(), Kind::Tls) << describe(outcome);
        }
    }
}

// --- concurrency and cancellation -----------------------------------------------------------

// Results that detached coroutines hand in from any thread, and a wait until all are in.
class Collected {
public:
    // `expected` must be the exact number of add() calls to come: all() waits for that count and
    // has no time limit of its own.
    explicit Collected(std::size_t expected) : expected_(expected) {}
    void add(std::string text) {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
    }
    // Polls every 5 ms instead of blocking, so the thread stays free to run the coroutines being
    // waited for. The result is in order of arrival, which varies from run to run.
    asio::awaitable<std::vector<std::string>> all() {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (;;) {
            {
                // The inner scope releases the lock before the co_await below. Held across it, the
                // lock would block add(), and the coroutine might resume on another thread than
                // the one that locked.
                std::lock_guard lock(mutex_);
                if (texts_.size() == expected_) co_return texts_;
            }
            tick.expires_after(5ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
    }

private:
    std::size_t expected_;
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Every request has its own target and the peer sends it back, so an answer handed to the wrong
// request leaves one text twice and another missing.
TEST(OutboundHttpClientTest, ManyRequestsShareOneClientAcrossThreads) {
    ScriptedHttpPeer peer("127.0.0.1", 0, [](testing::PeerConnection& connection) {
        // Echoes the request target as the body, keeping the connection open.
        while (auto request = connection.read_request()) {
            const std::string line = request->request_line();
            // Cuts out what lies between the method and the version: in "GET /n/7 HTTP/1.1" the
            // last blank is at 8, so 8 - 4 = 4 characters from position 4 give "/n/7". It relies
            // on the method being GET.
            const std::string target = line.substr(4, line.rfind(' ') - 4);
            // The length is what tells the client where the body ends, since the connection stays
            // open for further requests.
            if (!connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target))
                return;
        }
    });
    const std::size_t kRequests = 64;
    Collected collected(kRequests);
    auto bodies = run(
        [&]() -> asio::awaitable<std::vector<std::string>> {
            auto executor = co_await asio::this_coro::executor;
            // Shared because each detached coroutine keeps its own copy, so the client outlives
            // the last send whichever coroutine ends last.
            auto client = std::make_shared<OutboundHttpClient>(std::move(OutboundHttpClient::create(executor).value()));
            for (std::size_t i = 0; i < kRequests; ++i) {
                // `i` is captured by value: the coroutine may run after the loop has moved on.
                // `peer` and `collected` are references to the test's locals, which outlast the
                // run.
                asio::co_spawn(
                    executor,
                    [&, client, i]() -> asio::awaitable<void> {
                        auto outcome = co_await client->send(request_for(url(peer, "/n/" + std::to_string(i))));
                        // A failure goes in as its description, so the count is still reached and
                        // the comparison shows what went wrong.
                        collected.add(outcome ? outcome->body : describe(outcome));
                    },
                    asio::detached);
            }
            co_return co_await collected.all();
        }(),
        4);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kRequests; ++i) expected.push_back("/n/" + std::to_string(i));
    // Answers arrive in any order, so both lists are sorted. The order is that of text, with
    // "/n/10" before "/n/2", which is why `expected` needs sorting as well.
    std::sort(bodies.begin(), bodies.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
}

TEST(OutboundHttpClientTest, DroppingTheClientCancelsRequestsInFlight) {
    ScriptedHttpPeer peer("127.0.0.1", 0, ScriptedHttpPeer::silent());
    const auto start = std::chrono::steady_clock::now();
    Collected collected(3);
    const auto outcomes = run(
        [&]() -> asio::awaitable<std::vector<std::string>> {
            auto executor = co_await asio::this_coro::executor;
            // The single owner, so that the reset below really destroys the client. The senders
            // get a plain pointer, which does not keep it alive.
            auto client = std::make_unique<OutboundHttpClient>(std::move(OutboundHttpClient::create(executor).value()));
            for (int i = 0; i < 3; ++i) {
                asio::co_spawn(
                    executor,
                    [&, sender = client.get()]() -> asio::awaitable<void> {
                        collected.add(describe(co_await sender->send(request_for(url(peer), [](OutboundRequest& r) { r.timeout = 30s; }))));
                    },
                    asio::detached);
            }
            // Gives the three sends time to get under way, so that the drop meets requests in
            // flight and not ones still to be started.
            asio::steady_timer pause(executor, 300ms);
            co_await pause.async_wait(asio::use_awaitable);
            client.reset();
            co_return co_await collected.all();
        }(),
        3);
    // All three texts are equal, so the order of arrival does not matter here.
    EXPECT_THAT(outcomes, ElementsAre("Cancelled: Request cancelled", "Cancelled: Request cancelled",
                                      "Cancelled: Request cancelled"));
    // Far below the 30 s deadline of the requests, so it was the drop that ended them and not
    // their time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(OutboundHttpClientTest, StoppedExecutorWithRequestsInFlightLeaksNothing) {
    // Run under the sanitizers, this shows that the frames, transfers and sockets of requests
    // still in flight are freed with the io_context.
    ScriptedHttpPeer silent("127.0.0.1", 0, ScriptedHttpPeer::silent());
    ScriptedHttpPeer trickling("127.0.0.1", 0,
                               ScriptedHttpPeer::trickle("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
                                                         std::string(1000, 'x'), 20ms));
    // Declared outside the block, like the peers, because the coroutine frames refer to it until
    // the io_context has destroyed them.
    std::atomic<int> finished{0};
    {
        asio::io_context context;
        auto shared = std::make_shared<OutboundHttpClient>(std::move(OutboundHttpClient::create(context.get_executor()).value()));
        // i % 2 picks the shared client or the coroutine's own, and i % 4 the peer: 0 is shared
        // and silent, 1 own and silent, 2 shared and trickling, 3 own and trickling. Eight rounds
        // run each pairing twice.
        for (int i = 0; i < 8; ++i) {
            asio::co_spawn(
                context,
                [&, shared, i]() -> asio::awaitable<void> {
                    auto own = OutboundHttpClient::create(co_await asio::this_coro::executor);
                    auto& client = i % 2 == 0 ? *shared : own.value();
                    (void)co_await client.send(
                        request_for(url(i % 4 < 2 ? silent : trickling), [](OutboundRequest& r) { r.timeout = 60s; }));
                    ++finished;
                },
                asio::detached);
        }
        // From here the last reference goes only when the frames are destroyed, so the client
        // itself is torn down from within the io_context's destructor.
        shared.reset();  // the coroutines hold it now
        std::vector<std::thread> pool;
        // 400 ms is enough to get requests going and far short of their 60 s deadline, so the
        // threads leave while the coroutines are still suspended.
        for (int i = 0; i < 2; ++i) pool.emplace_back([&] { context.run_for(400ms); });
        for (auto& thread : pool) thread.join();
        context.stop();
    }
    EXPECT_EQ(finished.load(), 0);  // every request was still waiting when the io_context went away
}

}  // namespace
}  // namespace drelm::acme::http
