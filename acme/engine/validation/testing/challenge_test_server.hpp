/*
 * Starts the server as a child process and steers it through its management interface. The
 * constructor settles the ports, since the child takes them on its command line, and start()
 * returns only once the listeners accept connections, so a constructed object is ready for use.
 * Each setter turns its arguments into JSON with the static helpers and hands it to post(), which
 * opens a connection of its own and throws unless the answer is 200; a setting is thus in force,
 * or the test has failed, before the next statement. The destructor ends the child and waits for
 * it, which frees its ports.
 */
#pragma once
// Test-only: Debian's pebble-challtestsrv as a real peer for the validations. One child process
// serves DNS (A, AAAA, TXT, CAA, CNAME and SERVFAIL answers the test sets), HTTP-01 responses
// and redirects, and TLS-ALPN-01 certificates made per RFC 8737; a management HTTP interface on
// loopback sets them. Ports given as 0 are chosen free on loopback; inside a test network
// namespace the well-known ports (53, 80, 443) can be asked for.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "base/testing/quiet_child.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace drelm::acme::engine::validation::testing {

// Whether a TCP connection to `port` of `host` (an IPv4 or IPv6 address) is accepted.
inline bool accepts_connection(const std::string& host, std::uint16_t port) {
    // A colon occurs in IPv6 addresses but not in IPv4 ones, so it decides the address family. A
    // socket that could not be made needs no check of its own: connecting with it fails and the
    // result is false.
    int fd = ::socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    bool ok = false;
    if (host.find(':') != std::string::npos) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ::close(fd);
    return ok;
}

// The flags decide which servers run; a port given for a server whose flag is false has no effect.
struct ChallengeTestServerOptions {
    std::string host = "127.0.0.1";  // every listener binds here
    std::uint16_t dns_port = 0;       // 0: a free port; the DNS server always runs
    bool http01 = false;
    std::uint16_t http01_port = 0;
    bool tlsalpn01 = false;
    std::uint16_t tlsalpn01_port = 0;
    // Because of these two defaults any name resolves to loopback, so a test sets up only the
    // names that must behave differently.
    std::string default_ipv4 = "127.0.0.1";  // answer to A queries of names not set
    std::string default_ipv6 = "::1";        // answer to AAAA queries of names not set
};

class ChallengeTestServer {
public:
    using Options = ChallengeTestServerOptions;

    // One CAA property: the tag (such as "issue") and its value, both sent as given.
    struct CaaPolicy {
        std::string tag;
        std::string value;
    };

    // The body reads `options_`, as the parameter has been moved from by then.
    explicit ChallengeTestServer(Options options = {}) : options_(std::move(options)) {
        dns_port_ = options_.dns_port != 0 ? options_.dns_port : free_port();
        management_port_ = free_port();
        // The port stays 0 when the server is not asked for, and that is what the accessor then
        // returns.
        if (options_.http01) http01_port_ = options_.http01_port != 0 ? options_.http01_port : free_port();
        if (options_.tlsalpn01) tlsalpn01_port_ = options_.tlsalpn01_port != 0 ? options_.tlsalpn01_port : free_port();
        start();
    }
    // The object owns the child process; a copy would signal and wait for the same process a
    // second time.
    ChallengeTestServer(const ChallengeTestServer&) = delete;
    ChallengeTestServer& operator=(const ChallengeTestServer&) = delete;
    ~ChallengeTestServer() { stop(); }

    // The `dns_server` setting that points the validation resolver at this server.
    std::string dns_server() const { return endpoint(dns_port_); }
    std::uint16_t dns_port() const { return dns_port_; }
    std::uint16_t http01_port() const { return http01_port_; }
    std::uint16_t tlsalpn01_port() const { return tlsalpn01_port_; }

    void set_default_ipv4(std::string_view ip) { post("/set-default-ipv4", object({{"ip", ip}})); }
    void set_default_ipv6(std::string_view ip) { post("/set-default-ipv6", object({{"ip", ip}})); }
    void add_a(std::string_view host, const std::vector<std::string>& addresses) {
        // Put together by hand because object() takes only text values, and the addresses are a
        // list.
        post("/add-a", "{\"host\":" + quote(fqdn(host)) + ",\"addresses\":" + array(addresses) + "}");
    }
    void clear_a(std::string_view host) { post("/clear-a", object({{"host", fqdn(host)}})); }
    void add_aaaa(std::string_view host, const std::vector<std::string>& addresses) {
        post("/add-aaaa", "{\"host\":" + quote(fqdn(host)) + ",\"addresses\":" + array(addresses) + "}");
    }
    void clear_aaaa(std::string_view host) { post("/clear-aaaa", object({{"host", fqdn(host)}})); }
    // Adds one TXT record at the name (several calls give several records).
    void set_txt(std::string_view host, std::string_view value) {
        post("/set-txt", object({{"host", fqdn(host)}, {"value", value}}));
    }
    void clear_txt(std::string_view host) { post("/clear-txt", object({{"host", fqdn(host)}})); }
    void add_caa(std::string_view host, const std::vector<CaaPolicy>& policies) {
        // For one policy the body ends up as
        // {"host":"a.example.","policies":[{"tag":"issue","value":"ca.example"}]}. Without
        // policies the list is sent empty.
        std::string list = "[";
        for (const auto& policy : policies) {
            if (list.size() > 1) list += ",";
            list += object({{"tag", policy.tag}, {"value", policy.value}});
        }
        post("/add-caa", "{\"host\":" + quote(fqdn(host)) + ",\"policies\":" + list + "]}");
    }
    void clear_caa(std::string_view host) { post("/clear-caa", object({{"host", fqdn(host)}})); }
    void set_cname(std::string_view host, std::string_view target) {
        // Both names are made absolute, the target as well as the owner.
        post("/set-cname", object({{"host", fqdn(host)}, {"target", fqdn(target)}}));
    }
    void clear_cname(std::string_view host) { post("/clear-cname", object({{"host", fqdn(host)}})); }
    // Every query for the name is answered SERVFAIL.
    void set_servfail(std::string_view host) { post("/set-servfail", object({{"host", fqdn(host)}})); }
    void clear_servfail(std::string_view host) { post("/clear-servfail", object({{"host", fqdn(host)}})); }
    // The HTTP-01 server answers /.well-known/acme-challenge/TOKEN with `content`.
    void add_http01(std::string_view token, std::string_view content) {
        // The content goes through quote(), so line breaks and other control characters reach the
        // server unchanged and a test can serve a body with trailing CR LF.
        post("/add-http01", object({{"token", token}, {"content", content}}));
    }
    void del_http01(std::string_view token) { post("/del-http01", object({{"token", token}})); }
    // The HTTP-01 server answers `path` with a redirect to `target_url`.
    void add_redirect(std::string_view path, std::string_view target_url) {
        // The target is passed on as text without being checked, so it may be relative or use any
        // scheme or port.
        post("/add-redirect", object({{"path", path}, {"targetURL", target_url}}));
    }
    // The TLS-ALPN-01 server presents, for SNI `host`, a certificate for the key authorization.
    void add_tlsalpn01(std::string_view host, std::string_view key_authorization) {
        // No trailing dot is added here, unlike for the DNS records: a server name in SNI is
        // written without one.
        post("/add-tlsalpn01", object({{"host", host}, {"content", key_authorization}}));
    }
    void del_tlsalpn01(std::string_view host) { post("/del-tlsalpn01", object({{"host", host}})); }

private:
    std::string endpoint(std::uint16_t port) const { return endpoint(options_.host, port); }
    static std::string endpoint(const std::string& host, std::uint16_t port) {
        return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                   : host + ":" + std::to_string(port);
    }

    // The DNS records are kept under absolute names: "a.example" becomes "a.example.", and a name
    // that already ends with a dot is left alone. The check for empty must come first, since
    // back() needs a character; an empty name becomes the root, ".".
    static std::string fqdn(std::string_view host) {
        std::string out(host);
        if (out.empty() || out.back() != '.') out += '.';
        return out;
    }
    // Makes a JSON string literal. Bytes from 0x80 up pass through as they are, so the text should
    // be UTF-8.
    static std::string quote(std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
            // The cast matters where char is signed: without it the bytes of a multi-byte
            // character would be negative and would count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {  // JSON has no raw control characters
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[(c >> 4) & 0xF];
                out += kHex[c & 0xF];
                continue;
            }
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    // Takes views, so a temporary such as the result of fqdn() is fine in the list: it lives until
    // the end of the caller's statement, when the text has long been built.
    static std::string object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
        std::string out = "{";
        for (const auto& [key, value] : members) {
            // A length of 1 means that there is only the opening brace, so the first member gets
            // no comma.
            if (out.size() > 1) out += ",";
            out += quote(key) + ":" + quote(value);
        }
        return out + "}";
    }
    // Follows the same scheme as object(); an empty vector gives "[]".
    static std::string array(const std::vector<std::string>& items) {
        std::string out = "[";
        for (const auto& item : items) {
            if (out.size() > 1) out += ",";
            out += quote(item);
        }
        return out + "]";
    }

    // A loopback port that was free a moment ago (TCP and UDP alike, as the DNS server binds both).
    static std::uint16_t free_port() {
        // The kernel picks the TCP port, which may be taken for UDP; then another one is tried, up
        // to 50 times.
        for (int attempt = 0; attempt < 50; ++attempt) {
            int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                ::close(tcp);
                continue;
            }
            int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
            // `address` now holds the port the TCP socket was given, so this asks for the same
            // number for UDP. The TCP socket stays open meanwhile, so nobody else can take the
            // number between the two checks.
            const bool udp_free = ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(udp);
            ::close(tcp);
            // Both sockets are closed by now, as the child has to bind the port itself.
            if (udp_free) return ntohs(address.sin_port);
        }
        throw std::runtime_error("no free loopback port");
    }

    // Returns when all requested listeners accept connections; otherwise it throws, and the
    // constructor with it.
    void start() {
        std::vector<std::string> args = {"pebble-challtestsrv",
                                          "-dns01", endpoint(dns_port_),
                                          "-management", endpoint(kManagementHost, management_port_),
                                          "-http01", options_.http01 ? endpoint(http01_port_) : "",
                                          "-https01", "",
                                          "-tlsalpn01", options_.tlsalpn01 ? endpoint(tlsalpn01_port_) : "",
                                          "-defaultIPv4", options_.default_ipv4,
                                          "-defaultIPv6", options_.default_ipv6};
        pid_ = base::testing::spawn_quietly(std::move(args));
        if (pid_ <= 0) throw std::runtime_error("pebble-challtestsrv cannot be started (is the pebble package installed?)");
        // The management interface and the DNS server always run, so they are always waited for.
        // The DNS server is probed over TCP, since a UDP port cannot show that it is ready by
        // accepting a connection.
        std::vector<std::pair<std::string, std::uint16_t>> listeners = {{kManagementHost, management_port_},
                                                                         {options_.host, dns_port_}};
        if (options_.http01) listeners.emplace_back(options_.host, http01_port_);
        if (options_.tlsalpn01) listeners.emplace_back(options_.host, tlsalpn01_port_);
        // One deadline for all the listeners together, not 10 seconds for each.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (const auto& [host, port] : listeners) {
            while (!accepts_connection(host, port)) {
                int status = 0;
                // Looks for an early exit in each round, so a child that cannot bind a port is
                // reported at once and not after the whole wait. A successful waitpid has also
                // reaped the child, so its pid may be reused and is forgotten here.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    throw std::runtime_error("pebble-challtestsrv exited at start-up");
                }
                if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pebble-challtestsrv did not start");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    void stop() {
        // Makes a second call harmless, and covers an object without a child.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Waiting after the signal leaves no zombie, and it means that the ports are free again
        // when stop() returns.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // One management call: a POST with a JSON body, which must be answered 200.
    void post(std::string_view path, const std::string& body) const {
        // HTTP/1.0 without keep-alive makes the server close the connection after its answer,
        // which is what ends the reading loop below. The length is counted in bytes, as size()
        // gives it.
        const std::string request = "POST " + std::string(path) + " HTTP/1.0\r\nHost: " + endpoint(management_port_) +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(management_port_);
        ::inet_pton(AF_INET, kManagementHost, &address.sin_addr);
        // Stays empty when connecting or sending fails, and the status check below then reports
        // the failure.
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[512];
            // Reads until the server closes (0) or an error occurs (-1); an answer may come in
            // several pieces.
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // In "HTTP/1.0 200 OK" the status code is at positions 9 to 11, whatever the minor version
        // digit is. The prefix is tested first because compare() throws for a start beyond the
        // end, as it would with an empty reply.
        if (reply.rfind("HTTP/1.", 0) != 0 || reply.compare(9, 3, "200") != 0)
            throw std::runtime_error("pebble-challtestsrv refused " + std::string(path) + " " + body + ": " +
                                     reply.substr(0, reply.find('\r')));
    }

    // Fixed to IPv4 whatever `host` the options give, since post() opens an IPv4 socket.
    static constexpr const char* kManagementHost = "127.0.0.1";

    Options options_;
    std::uint16_t dns_port_ = 0;
    std::uint16_t management_port_ = 0;
    std::uint16_t http01_port_ = 0;
    std::uint16_t tlsalpn01_port_ = 0;
    // Above 0 while there is a child to end and wait for; -1 before the start and after it has
    // been reaped.
    pid_t pid_ = -1;
};

}  // namespace drelm::acme::engine::validation::testing
