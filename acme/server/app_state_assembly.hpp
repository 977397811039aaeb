#pragma once
// The start-up steps between the finished configuration and the router: the application state
// assembled from the stores, the revocations, the cached CA, the API keys, a new session key and
// the engine's settings and network checks; then the optional connectivity test of the external
// signer.

#include <utility>  // before any Asio header

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "acme/server/app_state.hpp"
#include "acme/server/runtime.hpp"
#include "acme/server/server_config.hpp"
#include "acme/server/server_error.hpp"
#include "acme/server/store_construction.hpp"
#include "base/result.hpp"
#include "db/db_store.hpp"

namespace drelm::acme::server {

// In this order: the account, order and certificate stores; the revocations of the state
// directory (none without one); the cached CA, unless ca/config.json selects an external signer,
// which is then only named in a WARN (no signer runs in this build, and no local CA is loaded in
// its place); the API keys; the session key; then the state itself, whose clocks (uptime, rate
// limiter, metrics, nonces) start here. `db` may be null; blocking work goes to
// `runtime.blocking`. With auto-validation no challenge validator is installed; the CAA check
// always is.
//
// Fails with the text of a revocation list that exists but cannot be read or parsed. A state
// directory that cannot hold a store goes to `stop`; should `stop` return, so does this, with
// the error "Start-up stopped: the state directory cannot hold the stores".
base::Result<std::shared_ptr<AppState>, ServerError> assemble_app_state(AcmeServerConfig config,
                                                                        std::shared_ptr<db::DbStore> db,
                                                                        const ServerRuntime& runtime,
                                                                        const FatalStop& stop = abort_start_up);

// Only with `test_winrm`: with an external signer, a live health check (INFO "Testing WinRM
// connectivity to Windows CA...", then INFO "WinRM connectivity test passed (<signer name>)", or
// ERROR "WinRM connectivity test failed: <error>" and the process exits with status 1 at once);
// without one, WARN "--test-winrm set but no Windows CA signer is configured; ignoring".
boost::asio::awaitable<void> test_signer_connectivity(const AppState& state);

}  // namespace drelm::acme::server
