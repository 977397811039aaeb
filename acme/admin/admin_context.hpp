#pragma once
// What the admin handlers take from the running server. Nothing here is a copy of a store: the
// record points at the engine state and the admin access settings the server's application state
// owns, and adds the few facts of the configuration that only the admin views report.
//
// Through `engine` (see acme/engine/engine_state.hpp for the locks and their order): the account,
// order and certificate stores, the settings the status view reports, the external signer, and
// the blocking pool on which the login's Argon2 runs. Through `auth`: the admin token digest, the
// admin credentials and the session key.
//
// The record is built once, when the routes are registered, and lives as long as the server.

#include <utility>  // before any Asio header

#include <cstdint>
#include <functional>

#include "acme/engine/engine_state.hpp"
#include "acme/http/admin_auth.hpp"
#include "base/time.hpp"

namespace drelm::acme::admin {

struct AdminContext {
    engine::EngineState& engine;
    const http::AdminAuthSettings& auth;
    // A TLS certificate is configured for the listener: the session cookie carries "; Secure".
    bool tls_enabled = false;
    // The server runs with the encrypted key store.
    bool lockbox_encrypted = false;
    // The clocks: Unix seconds for session tokens, the wall clock for days left; tests hand in
    // their own.
    std::function<std::uint64_t()> unix_now = http::unix_seconds_now;
    std::function<base::UtcTime()> now = base::UtcTime::now;
};

}  // namespace drelm::acme::admin
