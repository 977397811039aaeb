#pragma once
// Test-only: real DNS peers for the validation resolver beside pebble-challtestsrv, which cannot
// send a critical CAA flag nor answer NXDOMAIN: dnsmasq as a child process on a free loopback
// port serving the records a test gives it, and a "dead" server (a bound UDP socket that never
// answers). Also a way to run a coroutine to its end on an io_context with several threads, as
// the server runs it.

#include <utility>  // before any Asio header
#include "base/testing/quiet_child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

extern char** environ;

namespace drelm::acme::engine::validation::testing {

// Runs `operation` to its end on an io_context served by `threads` threads.
template <typename T>
T run_on_threads(boost::asio::awaitable<T> operation, int threads = 4) {
    boost::asio::io_context context;
    std::optional<T> out;
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
        boost::asio::detached);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { context.run(); });
    context.run();
    for (auto& thread : pool) thread.join();
    return std::move(*out);
}

// A UDP socket bound to a free loopback port that reads nothing and answers nothing: every query
// sent to it times out.
class SilentDnsServer {
public:
    SilentDnsServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback UDP socket");
        port_ = ntohs(address.sin_port);
    }
    ~SilentDnsServer() { ::close(fd_); }
    SilentDnsServer(const SilentDnsServer&) = delete;
    SilentDnsServer& operator=(const SilentDnsServer&) = delete;

    std::string dns_server() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback UDP port that was free a moment ago.
inline std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A loopback UDP port on which nothing listens: queries to it are refused at once (ICMP port
// unreachable).
inline std::string closed_dns_server() { return "127.0.0.1:" + std::to_string(free_udp_port()); }

// dnsmasq answering from its command line only (no hosts file, no upstream): the records given,
// and NXDOMAIN for every other name under the local domains.
class Dnsmasq {
public:
    struct Record {
        std::string name;
        std::uint16_t type = 0;
        std::vector<std::uint8_t> data;  // the record data on the wire
    };
    struct Options {
        std::vector<Record> records;
        std::vector<std::string> local_domains = {"example", "test"};  // NXDOMAIN below these
        // One TXT record each: its name and its character-strings.
        std::vector<std::pair<std::string, std::vector<std::string>>> txt;
        std::uint16_t port = 0;  // 0: a free port
    };

    // A CAA record's data: flags, tag length, tag, value.
    static std::vector<std::uint8_t> caa(bool critical, std::string_view tag, std::string_view value) {
        std::vector<std::uint8_t> out{static_cast<std::uint8_t>(critical ? 128 : 0),
                                      static_cast<std::uint8_t>(tag.size())};
        out.insert(out.end(), tag.begin(), tag.end());
        out.insert(out.end(), value.begin(), value.end());
        return out;
    }

    explicit Dnsmasq(Options options) {
        // A port found free for UDP may still be taken for TCP, which dnsmasq binds as well (an
        // outgoing connection of a test running beside this one can hold it): dnsmasq then exits
        // at once, and a chosen port is tried again with another.
        for (int attempt = 1;; ++attempt) {
            port_ = options.port != 0 ? options.port : free_udp_port();
            if (start(options)) return;
            if (options.port != 0 || attempt == 5) throw std::runtime_error("dnsmasq exited at start-up");
        }
    }
    ~Dnsmasq() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;

    std::string dns_server() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    // Starts dnsmasq on `port_`; false when it exited at start-up.
    bool start(const Options& options) {
        std::vector<std::string> args = {"/usr/sbin/dnsmasq",         "--keep-in-foreground", "--no-resolv",
                                         "--no-hosts",      "--conf-file=/dev/null", "--bind-interfaces",
                                         "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
                                         "--user=root",     "--pid-file=",          "--log-facility=/dev/null"};
        for (const auto& domain : options.local_domains) args.push_back("--local=/" + domain + "/");
        for (const auto& record : options.records) {
            std::string hex;
            static constexpr char kDigits[] = "0123456789abcdef";
            for (const std::uint8_t b : record.data) {
                if (!hex.empty()) hex += ':';
                hex += kDigits[b >> 4];
                hex += kDigits[b & 15];
            }
            args.push_back("--dns-rr=" + record.name + "," + std::to_string(record.type) + "," + hex);
        }
        for (const auto& [name, strings] : options.txt) {
            std::string arg = "--txt-record=" + name;
            for (const auto& text : strings) arg += "," + text;  // no commas inside a string
            args.push_back(arg);
        }
        pid_ = base::testing::spawn_quietly(std::move(args));
        if (pid_ <= 0) throw std::runtime_error("dnsmasq cannot be started (is dnsmasq-base installed?)");
        return wait_until_listening();
    }

    // Serving means answering a query on UDP, where the lookups go. A TCP connect is no proof: it
    // can reach another program listening on the same port number while dnsmasq, unable to bind
    // that port, is about to exit. dnsmasq answers this query for the root (no upstream servers)
    // with REFUSED; a port nobody serves on UDP refuses the datagram.
    bool answers_on_udp() const {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        static constexpr std::uint8_t kRootQuery[] = {0x12, 0x34, 0x00, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
        bool answered = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, kRootQuery, sizeof kRootQuery, 0) == static_cast<ssize_t>(sizeof kRootQuery)) {
            pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
            std::uint8_t reply[512];
            answered = ::poll(&ready, 1, 100) == 1 && (ready.revents & POLLIN) != 0 &&
                       ::recv(fd, reply, sizeof reply, 0) >= 12 && reply[0] == 0x12 && reply[1] == 0x34;
        }
        ::close(fd);
        return answered;
    }

    bool wait_until_listening() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            if (answers_on_udp()) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("dnsmasq did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace drelm::acme::engine::validation::testing
