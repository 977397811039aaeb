#pragma once
// Test-only: the endpoints' state as real clients meet it on the tests' listener: served at
// `base_url`, its state directory under `dir`, challenges proven without validation, every name
// under .test allowed, and the shared P-256 CA.

#include <filesystem>
#include <string>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/engine/domain_policy.hpp"
#include "acme/engine/testing/test_ca.hpp"

namespace drelm::acme::endpoints::testing {

inline const core::cert::CaCreated& real_client_ca() {
    return engine::testing::shared_ca(core::algo::AlgorithmId::EcdsaP256);
}

inline void prepare_for_real_clients(EndpointState& state, const std::filesystem::path& dir, std::string base_url) {
    state.engine.settings.external_url = std::move(base_url);
    state.engine.settings.state_dir = dir / "state";
    std::filesystem::create_directories(dir / "state" / "ca");
    state.engine.settings.auto_validate = true;
    state.engine.domain_policy = engine::DomainPolicy({"**.test"}, {});
    state.engine.cached_ca = engine::testing::loaded_copy(real_client_ca());
}

}  // namespace drelm::acme::endpoints::testing
