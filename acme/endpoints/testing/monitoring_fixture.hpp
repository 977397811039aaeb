#pragma once
// Test-only: an endpoint state for the monitoring endpoints, with an API key store in a scratch
// state directory that holds one key of the read scope, and a blocking pool of its own.

#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/testing/http_test_support.hpp"
#include "acme/state/api_key_store.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::endpoints::testing {

using http::testing::run_coroutine;

inline constexpr std::string_view kReadKey = "drelm_read-monitoring-key";
inline constexpr std::string_view kUnknownKey = "drelm_no-such-key";

class MonitoringFixture : public ::testing::Test {
protected:
    MonitoringFixture() {
        base::SecretBytes secret(32);
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
        const state::ApiKey read{"monitor", "monitoring", state::ApiKeyScope::Read,
                                 state::api_key_digest(secret.view(), kReadKey), base::UtcTime::from_unix(0),
                                 std::nullopt};
        state_.api_keys = std::make_shared<state::ApiKeyStore>(std::move(secret), dir_ / "api-keys.json",
                                                               state::ApiKeyStore::Records{{read.id, read}});
        state_.engine.blocking = blocking_.get_executor();
        state_.engine.settings.state_dir = dir_.path();
    }
    ~MonitoringFixture() override { blocking_.join(); }

    // Whether `api-keys.json` records a use of the read key (it is first written by one).
    bool key_use_recorded() const {
        const auto records = state::parse_api_keys(dir_.read_text("api-keys.json"));
        return records && records->size() == 1 && records->front().last_used.has_value();
    }

    base::testing::ScratchDir dir_{"monitoring"};
    boost::asio::thread_pool blocking_{1};
    EndpointState state_;
};

}  // namespace drelm::acme::endpoints::testing
