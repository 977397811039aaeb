#pragma once
// What the entry point hands the server run of the runtime it made: the request threads run the
// server's coroutines (their executor is the one the run is awaited on), and the blocking pool
// takes the work that must never hold up a request thread (Argon2, SQLite, PostgreSQL statements,
// file-store writes, slow signatures).

#include <utility>  // before any Asio header

#include <optional>

#include <boost/asio/any_io_executor.hpp>

namespace drelm::acme::server {

struct ServerRuntime {
    // The blocking pool's executor. Unset, blocking work runs on the thread that asks for it
    // (tests and tools, never the server).
    std::optional<boost::asio::any_io_executor> blocking;
};

}  // namespace drelm::acme::server
