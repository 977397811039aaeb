#pragma once
// Server start-up: from the parsed command line to the running server. The options, three keys
// of `acme-config.json`, the domain policy, the lockbox's TLS key, the admin token and
// credentials and the environment become one `AcmeServerConfig`; with DRELM_DATABASE_URL set, a
// PostgreSQL pool is made (lazily: no connection is opened here); then the server run takes over.
// Log target drelm_acme::server_startup.
//
// `prepare_server` is everything before the hand-over and opens no socket, so it can be run
// alone; `start_server` installs the process's logging, prepares, and awaits `run_server`.

#include <utility>  // before any Asio header

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "acme/server/command_line.hpp"
#include "acme/server/runtime.hpp"
#include "acme/server/server_config.hpp"
#include "acme/server/server_error.hpp"
#include "acme/server/startup_checks.hpp"
#include "base/result.hpp"
#include "db/db_store.hpp"

namespace drelm::acme::server {

// What start-up takes from the machine and the process, so that tests can fix it.
struct StartupSeams {
    // The machine's host name as the system gives it (up to its first NUL byte); none when the
    // system refuses.
    std::function<std::optional<std::string>()> host_name;
    // The local address the system would send from towards 8.8.8.8:53 (no datagram is sent).
    std::function<std::optional<boost::asio::ip::address>()> outbound_address;
    StartupChecks checks;

    // The real ones.
    static StartupSeams process();
};

struct PreparedServer {
    AcmeServerConfig config;
    // Present when DRELM_DATABASE_URL is set.
    std::shared_ptr<db::DbStore> db;
};

// "<host>:<port>" as a socket address: an IPv4 literal, or an IPv6 literal in square brackets.
// Host names ("localhost" too) and bare IPv6 literals are refused with "invalid socket address
// syntax".
base::Result<boost::asio::ip::tcp::endpoint, ServerError> parse_bind_address(std::string_view host,
                                                                             std::uint16_t port);

// The host part of the default external URL: `host` unless it is "0.0.0.0"; else the machine's
// host name (lossy UTF-8, trimmed) unless it is empty or "localhost"; else the outbound address
// unless it is a loopback or unspecified one; else "0.0.0.0".
std::string default_url_host(std::string_view host, const StartupSeams& seams);

// Every start-up step before the hand-over, in order. A returned error ends start-up; the two
// unsafe settings end the process through `seams.checks.exit_process`.
base::Result<PreparedServer, ServerError> prepare_server(Cli cli, const StartupSeams& seams = StartupSeams::process());

// Installs the process's logging (DRELM_LOG, else --log-level; colour unless NO_COLOR), prepares
// and then awaits `run_server`, whose result is returned unchanged.
// `runtime` is handed to the run unchanged.
boost::asio::awaitable<base::Result<void, ServerError>> start_server(Cli cli, ServerRuntime runtime);

}  // namespace drelm::acme::server
