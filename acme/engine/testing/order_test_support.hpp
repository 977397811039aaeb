#pragma once
// Test-only, shared by the new-order and pre-authorization tests: the engine over a real
// PostgreSQL database (db/testing/postgres_cluster.hpp), reached through a relay that the test can
// cut, so that the database goes away at a chosen statement, with accounts stored where the engine
// looks for them when a database is configured (in its table); and the challenge types of an
// authorization.

#include <utility>  // before any Asio header

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pqxx/nontransaction>
#include <pqxx/result>

#include "acme/engine/account_lookup.hpp"
#include "acme/engine/authorization.hpp"
#include "acme/engine/jwk_thumbprint.hpp"
#include "acme/engine/testing/engine_fixture.hpp"
#include "db/testing/postgres_cluster.hpp"

namespace drelm::acme::engine::testing {

// The texts of an authorization's challenge types, in offer order.
inline std::vector<std::string> challenge_types(const Authorization& authz) {
    std::vector<std::string> out;
    for (const Challenge& challenge : authz.challenges) out.emplace_back(to_string(challenge.type));
    return out;
}

// Forwards TCP connections from a loopback port to the database server. Once told, it lets a
// number of further connections through and then closes its port, so every later connection is
// refused, as by a database host that went away.
class DatabaseRelay {
public:
    DatabaseRelay(std::string upstream_host, int upstream_port)
        : upstream_host_(std::move(upstream_host)), upstream_port_(upstream_port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            ::close(fd);
            throw std::runtime_error("relay: cannot listen on loopback");
        }
        listen_fd_ = fd;
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this, fd] { accept_loop(fd); });
    }
    ~DatabaseRelay() {
        stop_ = true;
        close_listener();
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (std::thread& pump : pumps_) pump.join();
    }
    DatabaseRelay(const DatabaseRelay&) = delete;
    DatabaseRelay& operator=(const DatabaseRelay&) = delete;

    int port() const { return port_; }
    // Lets `connections` more connections through, then refuses every later one.
    void close_after(int connections) { remaining_ = connections; }

private:
    // Shuts the port (waking a waiting accept) and closes it; once only, from either thread.
    void close_listener() {
        const int fd = listen_fd_.exchange(-1);
        if (fd < 0) return;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    void accept_loop(int fd) {
        while (!stop_) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0) return;
            const int server = connect_upstream();
            if (server < 0) {
                ::close(client);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                pumps_.emplace_back([this, client, server] { pump(client, server); });
            }
            if (remaining_ > 0 && --remaining_ == 0) {
                close_listener();  // later connections are refused
                return;
            }
        }
    }

    int connect_upstream() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
        ::inet_pton(AF_INET, upstream_host_.c_str(), &addr.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Copies bytes both ways until either side closes or the relay stops.
    void pump(int client, int server) const {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[16384];
        while (!stop_) {
            if (::poll(fds, 2, 100) < 0) break;
            bool open = true;
            for (int i = 0; i < 2 && open; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                open = n > 0 && ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
            }
            if (!open) break;
        }
        ::close(client);
        ::close(server);
    }

    std::string upstream_host_;
    int upstream_port_;
    std::atomic<int> listen_fd_{-1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> remaining_{0};  // 0: no limit
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

class DatabaseEngineFixture : public EngineFixture {
protected:
    void SetUp() override {
        const std::string& url = db::testing::TestDatabase::shared().url();
        const std::string host = keyword(url, "host"), port = keyword(url, "port");
        if (host.empty() || host.front() == '/' || port.empty()) GTEST_SKIP() << "the test database is not on TCP";
        relay_ = std::make_unique<DatabaseRelay>(host, std::stoi(port));
        db::PoolOptions options;
        options.acquire_timeout = std::chrono::milliseconds(2000);
        options.max_lifetime = std::chrono::seconds(0);  // a connection per statement: the relay sees each
        state_.db = db::DbStore::connect(db::testing::TestDatabase::shared().url_with(
                                             {{"host", "127.0.0.1"}, {"port", std::to_string(relay_->port())}}),
                                         options)
                        .value();
    }

    const TestKey& signer() const { return signer_; }

    // An account of `signer()` in the accounts table, as new-account stores it.
    state::Account database_account() {
        const std::string jwk = state::to_json(signer_.jwk()).dump();
        auto row = state_.db->create_account(jwk_thumbprint(signer_.jwk()).value(), jwk, {"mailto:a@example.com"}, true);
        if (!row) throw std::runtime_error(row.error().to_string());
        return account_from_row(*row);
    }

    // The next statement (the front's account lookup) still reaches the database; every later
    // one finds it gone.
    void cut_database_after_next_statement() { relay_->close_after(1); }

    static std::vector<std::string> query_rows(const std::string& sql) {
        auto connection = db::testing::TestDatabase::shared().connect();
        std::vector<std::string> out;
        for (const auto& row : pqxx::nontransaction(*connection).exec(sql))
            out.emplace_back(row[0].is_null() ? "NULL" : row[0].c_str());
        return out;
    }
    static std::string query_one(const std::string& sql) {
        const auto rows = query_rows(sql);
        return rows.empty() ? std::string("(no row)") : rows.front();
    }
    static std::string authz_id_of(std::string_view authz_url) {
        return std::string(authz_url.substr(authz_url.rfind('/') + 1));
    }

private:
    // The value of one keyword of a connection string in keyword form (quotes taken off).
    static std::string keyword(const std::string& conninfo, std::string_view name) {
        const std::string wanted = std::string(name) + "=";
        std::size_t at = 0;
        while ((at = conninfo.find(wanted, at)) != std::string::npos) {
            if (at == 0 || conninfo[at - 1] == ' ') {
                const std::size_t start = at + wanted.size();
                std::string value = conninfo.substr(start, conninfo.find(' ', start) - start);
                if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
                return value;
            }
            at += wanted.size();
        }
        return {};
    }

    TestKey signer_ = TestKey::generate(JwsAlgorithm::ES256);  // a fresh key: thumbprints are unique in the table
    std::unique_ptr<DatabaseRelay> relay_;
};

}  // namespace drelm::acme::engine::testing
