#pragma once
// The one shared application record: built once by the server run after the stores, handed by
// reference to the router and to every handler and layer, never rebuilt. Each member that changes
// is guarded by its own lock (the stores, authorization maps, revocations, EAB keys and rate
// limiter behind asynchronous reader-writer locks that may be held across awaits; the cached CA
// and the CRL cache behind blocking mutexes that never are), the counters are atomics, and the
// nonce and API-key stores synchronise themselves.

#include <utility>  // before any Asio header

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/admin_auth.hpp"
#include "acme/http/rate_limiter.hpp"
#include "acme/server/server_config.hpp"
#include "acme/state/async_rw_lock.hpp"

namespace drelm::acme::server {

struct AppState {
    // Built in place and never moved: the locks stay where they are made.
    AppState(AcmeServerConfig config_in, http::AdminAuthSettings admin_auth_in)
        : config(std::move(config_in)), admin_auth(std::move(admin_auth_in)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    AcmeServerConfig config;
    // The engine's state (nonces, stores, authorization maps, revocations, EAB keys, database,
    // cached CA, CRL cache, signer, metrics), the API keys and the start instant.
    endpoints::EndpointState endpoints;
    state::AsyncRwLocked<http::RateLimiter> rate_limiter{http::RateLimits{}};
    // Admin token digest, credentials and the session key, made new at every start so that no
    // session cookie outlives a restart.
    http::AdminAuthSettings admin_auth;
};

}  // namespace drelm::acme::server
