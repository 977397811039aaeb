#pragma once
// Test-only: a small HTTP peer on a loopback socket that answers every connection by a script:
// a fixed response, a response trickled byte by byte, or silence. It records the requests it
// received (head and body as sent), so tests can check what a client put on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace drelm::acme::http::testing {

struct ReceivedRequest {
    std::string head;  // request line and headers, up to and including the blank line
    std::string body;  // as many bytes as Content-Length said

    std::string request_line() const { return head.substr(0, head.find("\r\n")); }
    // The value of the first header of that name (compared without case), or nothing.
    std::optional<std::string> header(std::string_view name) const {
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t start = at + 2;
            const std::size_t end = head.find("\r\n", start);
            const std::string line = head.substr(start, end - start);
            const std::size_t colon = line.find(':');
            if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                const std::size_t value = line.find_first_not_of(' ', colon + 1);
                return value == std::string::npos ? std::string() : line.substr(value);
            }
            at = end;
        }
        return std::nullopt;
    }
};

class ScriptedHttpPeer;

// One accepted connection, as a script sees it. Every wait ends early when the peer stops.
class PeerConnection {
public:
    PeerConnection(int fd, ScriptedHttpPeer& peer) : fd_(fd), peer_(peer) {}

    // Reads one request (head, then a body of Content-Length bytes) and records it; nothing when
    // the client closed first or the peer stops.
    inline std::optional<ReceivedRequest> read_request();
    // Writes all bytes; false when the client went away.
    inline bool send(std::string_view bytes);
    // Waits for the time given; false when the peer stops first.
    inline bool pause(std::chrono::milliseconds time);
    // Waits until the client closes the connection or the peer stops.
    inline void hold();

private:
    int fd_;
    ScriptedHttpPeer& peer_;
    std::string buffered_;
};

class ScriptedHttpPeer {
public:
    using Script = std::function<void(PeerConnection&)>;

    // Listens on `host` (an IPv4 or IPv6 address text) at `port` (0: a free one).
    ScriptedHttpPeer(std::string host, std::uint16_t port, Script script) : script_(std::move(script)) {
        if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
        const bool v6 = host.find(':') != std::string::npos;
        listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (v6) {
            auto& a6 = reinterpret_cast<sockaddr_in6&>(address);
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(port);
            ::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr);
            length = sizeof a6;
        } else {
            auto& a4 = reinterpret_cast<sockaddr_in&>(address);
            a4.sin_family = AF_INET;
            a4.sin_port = htons(port);
            ::inet_pton(AF_INET, host.c_str(), &a4.sin_addr);
            length = sizeof a4;
        }
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener_);
            throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
        }
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                         : reinterpret_cast<sockaddr_in&>(address).sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
    ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;
    ~ScriptedHttpPeer() {
        stopping_ = true;
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write(stop_pipe_[1], &byte, 1);
        acceptor_.join();
        for (auto& worker : workers_) worker.join();
        ::close(listener_);
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }

    std::uint16_t port() const { return port_; }
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t connections() const { return connections_; }

    // Scripts for the usual answers.
    static Script respond(std::string response) {
        return [response](PeerConnection& connection) {
            if (connection.read_request()) connection.send(response);
        };
    }
    // A complete response with the given status line, extra header lines and body.
    static std::string response(std::string_view status_line, std::string_view body, std::string_view headers = {}) {
        return std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + std::string(headers) + "\r\n" + std::string(body);
    }
    // Reads the request and never answers.
    static Script silent() {
        return [](PeerConnection& connection) {
            if (connection.read_request()) connection.hold();
        };
    }
    // Sends the head at once, then the body one byte per `interval`.
    static Script trickle(std::string head, std::string body, std::chrono::milliseconds interval) {
        return [head, body, interval](PeerConnection& connection) {
            if (!connection.read_request() || !connection.send(head)) return;
            for (char c : body)
                if (!connection.pause(interval) || !connection.send(std::string_view(&c, 1))) return;
            connection.hold();
        };
    }

private:
    friend class PeerConnection;

    void accept_loop() {
        while (!stopping_) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0) continue;
            if (fds[1].revents != 0) break;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ++connections_;
            workers_.emplace_back([this, fd] {
                PeerConnection connection(fd, *this);
                script_(connection);
                ::close(fd);
            });
        }
    }

    // Waits until `fd` is readable (true) or the peer stops or `timeout` passes (false).
    bool wait_readable(int fd, int timeout_ms) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) <= 0) return false;
        return fds[1].revents == 0 && fds[0].revents != 0;
    }

    void record(ReceivedRequest request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }

    Script script_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // only the acceptor adds to it
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
};

std::optional<ReceivedRequest> PeerConnection::read_request() {
    auto fill = [this]() {
        if (!peer_.wait_readable(fd_, -1)) return false;
        char chunk[4096];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffered_.append(chunk, static_cast<std::size_t>(got));
        return true;
    };
    std::size_t end = 0;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    ReceivedRequest request;
    request.head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
    while (buffered_.size() < length)
        if (!fill()) return std::nullopt;
    request.body = buffered_.substr(0, length);
    buffered_.erase(0, length);
    peer_.record(request);
    return request;
}

bool PeerConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool PeerConnection::pause(std::chrono::milliseconds time) {
    pollfd stop{peer_.stop_pipe_[0], POLLIN, 0};
    return ::poll(&stop, 1, static_cast<int>(time.count())) == 0;
}

void PeerConnection::hold() {
    char chunk[4096];
    while (peer_.wait_readable(fd_, -1))
        if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return;
}

}  // namespace drelm::acme::http::testing
