// TLS-ALPN-01 validation against real peers on port 443, each test in a network namespace of its
// own (loopback only, its own /etc/hosts and /etc/resolv.conf): openssl s_server with
// certificates made here, pebble-challtestsrv, and small socket peers that misbehave.

#include <utility>  // before any Asio header

#include "acme/engine/validation/tls_alpn01.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/engine/validation/testing/challenge_test_server.hpp"
#include "acme/engine/validation/testing/tls_alpn_test_support.hpp"
#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::engine::validation {
namespace {

namespace asio = boost::asio;
using testing::digest_hex;
using testing::good_identifier;
using testing::kTestKeyAuthorization;
using testing::san;
using testing::TlsResponder;
using ::testing::ElementsAreArray;

constexpr std::uint16_t kPort = 443;

// The test names, rewritten into the namespace's own hosts file in place.
constexpr const char* kHosts =
    "127.0.0.1\tlocalhost\n"
    "::1\tlocalhost\n"
    "127.0.0.1\ta.example\n"
    "127.0.0.1\tbad!name.example\n"
    // The system resolver puts ::1 first (RFC 6724 prefers IPv6); a responder listens on
    // 127.0.0.1 only.
    "::1\tsecond.example\n"
    "127.0.0.1\tsecond.example\n"
    // Nothing listens on 127.0.0.3, and 10.0.0.1 (sorted last) cannot be reached from a
    // namespace with loopback only.
    "127.0.0.3\tunreachable.example\n"
    "10.0.0.1\tunreachable.example\n";

void rewrite_in_place(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);  // the file is a bind mount: never replace it
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// One validation run to its end on an io_context of two threads, so that nothing but the
// validation's own strand keeps its steps apart.
bool validate(const std::string& domain, std::string_view key_authorization = kTestKeyAuthorization,
              TlsAlpnTimeLimits limits = {}) {
    asio::io_context context;
    Challenge challenge;
    challenge.type = ChallengeType::TlsAlpn01;
    std::optional<bool> result;
    asio::co_spawn(context, validate_tls_alpn01(challenge, std::string(key_authorization), domain, limits),
                   [&](std::exception_ptr error, bool proven) {
                       if (error) ADD_FAILURE() << "the validation threw";
                       result = proven;
                   });
    std::thread second([&] { context.run(); });
    context.run();
    second.join();
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
}

// The events every validation starts with.
std::vector<std::string> opening(const std::string& target, std::string_view key_authorization = kTestKeyAuthorization) {
    return {"INFO TLS-ALPN-01 validation: connecting to " + target,
            "DEBUG Expected acmeIdentifier hash: " + digest_hex(key_authorization)};
}
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kVerified = "INFO TLS-ALPN-01: acmeIdentifier extension verified";
const std::string kHandshakeError = "WARN TLS-ALPN-01 validation failed: TLS handshake error: ";

class TlsAlpn01Validation : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DRELM_NETNS") == nullptr)
            GTEST_SKIP() << "needs a network namespace of its own: run through ctest (tests/netns/run_in_netns.sh)";
        rewrite_in_place("/etc/hosts", kHosts);
    }
    std::vector<std::string> events() const { return testing::processing_events(capture_); }

    testing::ValidationCertificates certs_;
    state::testing::LogCapture capture_;
};

TEST_F(TlsAlpn01Validation, ProvesTheKeyAuthorizationToAnAcmeTlsResponder) {
    struct Case {
        std::string label;
        std::string domain;
        std::string listen;  // the address s_server listens on
        std::string names;   // the validation certificate's subjectAltName
        std::string target;
    };
    const std::vector<Case> cases = {
        {"dns name", "a.example", "127.0.0.1", "DNS:a.example", "a.example:443"},
        {"IPv4 address", "127.0.0.1", "127.0.0.1", "IP:127.0.0.1", "127.0.0.1:443"},
        {"IPv6 address", "::1", "::1", "IP:::1", "[::1]:443"},
        // The first address (::1) refuses; the next one is tried.
        {"second address of the name", "second.example", "127.0.0.1", "DNS:second.example", "second.example:443"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const std::string name = "good" + std::to_string(i);
        certs_.make(name, san(c.names) + " " + good_identifier());
        TlsResponder responder({"-cert", certs_.path(name + ".pem"), "-key", certs_.path("ec.pem"), "-alpn", "acme-tls/1"},
                               c.listen, kPort);
        capture_.clear();
        EXPECT_TRUE(validate(c.domain));
        EXPECT_THAT(events(),
                    ElementsAreArray(concat(opening(c.target),
                                            {kVerified, "INFO TLS-ALPN-01 validation succeeded for " + c.domain})));
    }
}

TEST_F(TlsAlpn01Validation, RefusesAResponderThatDoesNotProveIt) {
    struct Case {
        std::string label;
        std::string extensions;         // of the responder's certificate
        std::vector<std::string> alpn;  // s_server's application protocols
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"digest of another key authorization",
         san("DNS:a.example") + " " + good_identifier("token.other-thumbprint"),
         {"-alpn", "acme-tls/1"},
         {"WARN TLS-ALPN-01: acmeIdentifier hash mismatch",
          kHandshakeError + "certificate verify failed: certificate rejected"}},
        {"no acmeIdentifier extension",
         san("DNS:a.example"),
         {"-alpn", "acme-tls/1"},
         {"WARN TLS-ALPN-01: certificate missing acmeIdentifier extension",
          kHandshakeError + "certificate verify failed: certificate rejected"}},
        {"certificate for another name",
         san("DNS:b.example") + " " + good_identifier(),
         {"-alpn", "acme-tls/1"},
         {"WARN TLS-ALPN-01: certificate subjectAltName DNS:b.example doesn't match domain a.example",
          kHandshakeError + "certificate verify failed: hostname mismatch"}},
        // A server that knows ALPN but not "acme-tls/1" refuses the handshake itself.
        {"another application protocol",
         san("DNS:a.example") + " " + good_identifier(),
         {"-alpn", "h2"},
         {kHandshakeError + "tlsv1 alert no application protocol"}},
        // A server without ALPN completes the handshake with the right certificate, but has not
        // agreed to answer the challenge.
        {"no application protocol",
         san("DNS:a.example") + " " + good_identifier(),
         {},
         {kVerified, kHandshakeError + "no application protocol negotiated"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const std::string name = "cert" + std::to_string(i);
        certs_.make(name, c.extensions);
        std::vector<std::string> args = {"-cert", certs_.path(name + ".pem"), "-key", certs_.path("ec.pem")};
        args.insert(args.end(), c.alpn.begin(), c.alpn.end());
        TlsResponder responder(args, "127.0.0.1", kPort);
        capture_.clear();
        EXPECT_FALSE(validate("a.example"));
        EXPECT_THAT(events(), ElementsAreArray(concat(opening("a.example:443"), c.events)));
    }
}

TEST_F(TlsAlpn01Validation, AgainstPebbleChallengeTestServer) {
    // pebble-challtestsrv presents a validation certificate only for a server name it was given,
    // so these cases also show the name the validation sends.
    struct Case {
        std::string label;
        std::string domain;
        std::string listen;          // the address the test server listens on
        std::string responder_name;  // the server name it answers for
        std::string key_authorization;
        bool proven;
        std::vector<std::string> events;
        std::string target;
    };
    const std::string ip6_arpa = "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa";
    const std::vector<Case> cases = {
        {"dns name", "a.example", "127.0.0.1", "a.example", std::string(kTestKeyAuthorization), true,
         {kVerified, "INFO TLS-ALPN-01 validation succeeded for a.example"}, "a.example:443"},
        {"wrong key authorization", "a.example", "127.0.0.1", "a.example", "token.other-thumbprint", false,
         {"WARN TLS-ALPN-01: acmeIdentifier hash mismatch", kHandshakeError + "certificate verify failed: certificate rejected"},
         "a.example:443"},
        // For an address it answers the reverse-mapping name the validation sends, but puts that
        // name in a dNSName where RFC 8738 wants the address in an iPAddress: it cannot prove an
        // IP identifier.
        {"IPv4 address", "127.0.0.1", "127.0.0.1", "1.0.0.127.in-addr.arpa", std::string(kTestKeyAuthorization), false,
         {"WARN TLS-ALPN-01: certificate subjectAltName DNS:1.0.0.127.in-addr.arpa doesn't match domain 127.0.0.1",
          kHandshakeError + "certificate verify failed: IP address mismatch"},
         "127.0.0.1:443"},
        {"IPv6 address", "::1", "::1", ip6_arpa, std::string(kTestKeyAuthorization), false,
         {"WARN TLS-ALPN-01: certificate subjectAltName DNS:" + ip6_arpa + " doesn't match domain ::1",
          kHandshakeError + "certificate verify failed: IP address mismatch"},
         "[::1]:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing::ChallengeTestServer server({.host = c.listen, .tlsalpn01 = true, .tlsalpn01_port = kPort});
        server.add_tlsalpn01(c.responder_name, c.key_authorization);
        capture_.clear();
        EXPECT_EQ(validate(c.domain), c.proven);
        EXPECT_THAT(events(), ElementsAreArray(concat(opening(c.target), c.events)));
    }
}

TEST_F(TlsAlpn01Validation, FailsWhenNoConnectionOpens) {
    struct Case {
        std::string domain;
        std::string event;
    };
    const std::string error = "WARN TLS-ALPN-01 validation failed: connection error to ";
    const std::vector<Case> cases = {
        {"a.example", error + "a.example:443: Connection refused"},
        {"127.0.0.1", error + "127.0.0.1:443: Connection refused"},
        {"::1", error + "[::1]:443: Connection refused"},
        // No name server answers in the namespace.
        {"nowhere.example", error + "nowhere.example:443: Host not found (non-authoritative), try again later"},
        // Both addresses are tried; the last one's error is reported.
        {"unreachable.example", error + "unreachable.example:443: Network is unreachable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        capture_.clear();
        EXPECT_FALSE(validate(c.domain));
        const std::string target = c.domain == "::1" ? "[::1]:443" : c.domain + ":443";
        EXPECT_THAT(events(), ElementsAreArray(concat(opening(target), {c.event})));
    }
}

// A TCP peer on 127.0.0.1 that does not speak TLS.
class RawPeer {
public:
    enum class Behaviour {
        Silent,                 // accepts and never sends a byte
        CloseAfterClientHello,  // accepts, reads what the client sends first, and hangs up
        NeverAccepts,           // its accept queue is full: new connection attempts go unanswered
    };

    RawPeer(Behaviour behaviour, std::uint16_t port) : behaviour_(behaviour) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
        // A backlog of 0 holds one connection that is not accepted; the filler takes it.
        ::listen(listener_, behaviour == Behaviour::NeverAccepts ? 0 : 8);
        if (behaviour == Behaviour::NeverAccepts) {
            filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "filler";
            return;
        }
        if (::pipe(stop_) != 0) ADD_FAILURE() << "pipe";
        thread_ = std::thread([this] { serve(); });
    }
    ~RawPeer() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
            ::close(stop_[0]);
            ::close(stop_[1]);
        }
        for (int fd : held_) ::close(fd);
        if (filler_ >= 0) ::close(filler_);
        ::close(listener_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

private:
    void serve() {
        while (true) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            if (behaviour_ == Behaviour::Silent) {
                held_.push_back(connection);
                continue;
            }
            char buffer[16384];
            (void)::recv(connection, buffer, sizeof buffer, 0);
            ::close(connection);
        }
    }

    Behaviour behaviour_;
    int listener_ = -1;
    int filler_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> held_;
    std::thread thread_;
};

TEST_F(TlsAlpn01Validation, InvalidDomainNameFailsOnceTheConnectionIsOpen) {
    RawPeer peer(RawPeer::Behaviour::Silent, kPort);
    EXPECT_FALSE(validate("bad!name.example"));
    EXPECT_THAT(events(),
                ElementsAreArray(concat(opening("bad!name.example:443"),
                                        {"WARN TLS-ALPN-01 validation failed: invalid domain name bad!name.example: "
                                         "character '!' not allowed"})));
}

TEST_F(TlsAlpn01Validation, PeersThatDoNotFinishTheHandshake) {
    struct Case {
        std::string label;
        RawPeer::Behaviour behaviour;
        TlsAlpnTimeLimits limits;
        std::string event;
    };
    const std::vector<Case> cases = {
        {"closes after the ClientHello", RawPeer::Behaviour::CloseAfterClientHello, {},
         kHandshakeError + "unexpected end of file: the peer closed the connection during the handshake"},
        // With the limits the server runs with: this one waits them out.
        {"never answers the ClientHello", RawPeer::Behaviour::Silent, {},
         kHandshakeError + "timed out after 10 s"},
        {"never accepts the connection", RawPeer::Behaviour::NeverAccepts,
         {std::chrono::milliseconds(300), std::chrono::seconds(10)},
         "WARN TLS-ALPN-01 validation failed: connection error to a.example:443: connection timed out after 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RawPeer peer(c.behaviour, kPort);
        capture_.clear();
        EXPECT_FALSE(validate("a.example", kTestKeyAuthorization, c.limits));
        EXPECT_THAT(events(), ElementsAreArray(concat(opening("a.example:443"), {c.event})));
    }
}

TEST_F(TlsAlpn01Validation, NameResolutionCountsAgainstTheConnectionLimit) {
    // A name server that reads queries and never answers; the system resolver gives up after a
    // second, but the validation's limit is up before that.
    const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    rewrite_in_place("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    EXPECT_FALSE(validate("nowhere.example", kTestKeyAuthorization,
                          {std::chrono::milliseconds(200), std::chrono::seconds(10)}));
    EXPECT_THAT(events(), ElementsAreArray(concat(opening("nowhere.example:443"),
                                                  {"WARN TLS-ALPN-01 validation failed: connection error to "
                                                   "nowhere.example:443: connection timed out after 200 ms"})));
    ::close(dns);
}

}  // namespace
}  // namespace drelm::acme::engine::validation
