#pragma once
// What the endpoint handlers read and change of the server's shared state: the engine's part
// (settings, stores, nonces, counters, the CA and signer), and the settings and records that only
// the HTTP face uses. The server's application state owns one and hands it by reference to every
// handler; it lives as long as the server.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "acme/engine/engine_state.hpp"
#include "acme/http/admin_credentials.hpp"
#include "acme/state/api_key_store.hpp"

namespace drelm::acme::endpoints {

struct EndpointSettings {
    // Shown in the directory's meta object when set.
    std::optional<std::string> website;
    // The configured TLS certificate path; present means the server speaks TLS itself.
    std::optional<std::string> tls_cert;
    // The admin user, when one is configured: its Basic credentials also open the detailed
    // health reply.
    std::optional<http::AdminCredentials> admin_credentials;
};

struct EndpointState {
    engine::EngineState engine;
    EndpointSettings settings;
    // The keys `/health` and `/metrics` accept (shared with the REST API). Until start-up loads
    // the state directory's store, one that accepts no key.
    std::shared_ptr<state::ApiKeyStore> api_keys = state::ApiKeyStore::load(std::nullopt);
    // When the state was built: the base of the uptime the health endpoint reports.
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

}  // namespace drelm::acme::endpoints
