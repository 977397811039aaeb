#pragma once
// A small, thread-safe pool of PostgreSQL connections (libpqxx, synchronous).
//
// Connections are opened on first use, never at creation, so an unreachable server shows up as
// errors of the first operations. A connection is lent to one caller at a time; one that broke
// while lent is dropped, and an idle one is checked (without a round trip) before it is lent
// again, so a server restart or a terminated backend costs at most the statement that was
// running when it happened. Idle connections are closed after `idle_timeout`, every connection
// after `max_lifetime`.
//
// Every connection runs with TimeZone UTC and DateStyle ISO, which the row decoding relies on.

#include <pqxx/connection>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/store_error.hpp"

namespace drelm::db {

struct PoolOptions {
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds max_lifetime{1'800};
};

// Turns a connection URL ("postgresql://user@host:5432/db?sslmode=require") or keyword string
// into the keyword form the pool connects with: the session settings above, a connect time-out
// (the acquire time-out, unless the URL names one) and the application name "drelm-acme" (unless
// the URL names one) are added, and every `overrides` entry (keyword, value) replaces or adds
// that keyword. The error never repeats the URL, which may hold a password.
base::Result<std::string, StoreError> connection_string(
    std::string_view url, std::chrono::milliseconds connect_timeout,
    const std::vector<std::pair<std::string, std::string>>& overrides = {});

class ConnectionPool {
public:
    // Checks the URL; opens nothing.
    static base::Result<std::shared_ptr<ConnectionPool>, StoreError> create(std::string_view url,
                                                                             PoolOptions options = {});

    // A connection lent to one caller, handed back when the lease ends.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease();

        pqxx::connection& connection();
        // The connection is not to be lent again (it broke, or its state is unknown).
        void discard() { discard_ = true; }

    private:
        friend class ConnectionPool;
        struct Slot;
        Lease(ConnectionPool* pool, std::unique_ptr<Slot> slot) : pool_(pool), slot_(std::move(slot)) {}
        ConnectionPool* pool_;
        std::unique_ptr<Slot> slot_;
        bool discard_ = false;
    };

    // Waits up to the acquire time-out for a connection; `Database` on time-out or when a new
    // connection cannot be opened.
    base::Result<Lease, StoreError> acquire();

    // Open connections, lent and idle.
    std::size_t size() const;
    const PoolOptions& options() const { return options_; }

    ConnectionPool(std::string conninfo, PoolOptions options)
        : conninfo_(std::move(conninfo)), options_(options) {}
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

private:
    bool expired(const Lease::Slot& slot, std::chrono::steady_clock::time_point now) const;
    void close_expired(std::unique_lock<std::mutex>& lock);
    void give_back(std::unique_ptr<Lease::Slot> slot, bool discard);

    const std::string conninfo_;  // may hold a password: never logged, never in an error
    const PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<Lease::Slot>> idle_;
    std::size_t open_ = 0;
};

struct ConnectionPool::Lease::Slot {
    std::unique_ptr<pqxx::connection> connection;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point last_used;
};

}  // namespace drelm::db
