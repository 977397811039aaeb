/*
 * Prepares an engine, a key store and helpers, so that a REST test can call a handler and read its
 * answer in a line or two. The constructor fills the shared state before the test body runs; tests
 * then change it through engine(), use_signer() and store_summary(), and drive coroutine handlers
 * with run(). The answer helpers do not throw on a body of unexpected shape, so a wrong answer
 * shows up as a failed comparison.
 */
#pragma once
// Test-only: the endpoints' state with the run's P-256 root cached as the local CA, the policy
// "**" and a key store of three keys (one per scope); requests with either key header; stored
// certificates with summaries the test writes; and the pieces of a REST answer a test reads.

#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/enrol/testing/enrol_test_support.hpp"
#include "acme/http/http_message.hpp"
#include "acme/state/api_key_store.hpp"

namespace drelm::acme::api::testing {

using enrol::testing::request_der;
using enrol::testing::StandInSigner;
using engine::testing::run;

// The key texts a client would send; the store gets only their digests.
inline constexpr std::string_view kReadKey = "drelm_read-key";
inline constexpr std::string_view kEnrollKey = "drelm_enroll-key";
inline constexpr std::string_view kAdminKey = "drelm_admin-key";

// Parsing without exceptions: text that is not JSON gives a discarded value.
inline nlohmann::json body_of(const http::Response& reply) { return nlohmann::json::parse(reply.body, nullptr, false); }
inline std::string detail_of(const http::Response& reply) {
    const auto body = body_of(reply);
    // Falls back to the whole body, so a failed comparison shows what was answered instead.
    return body.is_object() && body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>()
                                                                                    : "(no detail) " + reply.body;
}
inline std::string status_and_detail(const http::Response& reply) {
    return std::to_string(reply.status) + " " + detail_of(reply);
}

// Each test gets its own state and scratch directory, while the CA behind ca() is shared.
class RestFixture : public ::testing::Test {
protected:
    RestFixture() {
        dir_.write("config.json", R"({"serial_counter": 1})");
        engine().cached_ca = engine::testing::loaded_copy(ca(), dir_ / "config.json");
        engine().domain_policy = engine::DomainPolicy({"**"}, {});
        base::SecretBytes secret(32);
        // The same bytes serve as the store's secret and for the digests below; if the two
        // differed, the store would not recognise the keys. The separate copy is needed because
        // the secret is moved into the store.
        const base::Bytes raw(32, 0x17);
        std::copy(raw.begin(), raw.end(), secret.span().begin());
        state::ApiKeyStore::Records records;
        const auto add = [&](std::string id, std::string_view key, state::ApiKeyScope scope) {
            records[id] = state::ApiKey{id, id + " key", scope, state::api_key_digest(base::ByteView(raw), key),
                                        base::UtcTime::from_unix(0), std::nullopt};
        };
        add("read", kReadKey, state::ApiKeyScope::Read);
        add("enroll", kEnrollKey, state::ApiKeyScope::Enroll);
        add("admin", kAdminKey, state::ApiKeyScope::Admin);
        state_.api_keys = std::make_shared<state::ApiKeyStore>(std::move(secret), std::nullopt, std::move(records));
    }

    static const core::cert::CaCreated& ca() { return engine::testing::shared_ca(core::algo::AlgorithmId::EcdsaP256); }
    engine::EngineState& engine() { return state_.engine; }

    // A key as a handler receives it after the key check. The digest is empty since handlers
    // called directly do not look the key up. The name, such as "admin key", is what the
    // revocation log line shows.
    static state::ApiKey key(state::ApiKeyScope scope) {
        return state::ApiKey{std::string(state::to_string(scope)), std::string(state::to_string(scope)) + " key", scope,
                             "", base::UtcTime::from_unix(0), std::nullopt};
    }

    // Replaces the local CA with a signer. The engine holds the only lasting owner, so the
    // returned reference ends when engine().signer is reset or replaced.
    StandInSigner& use_signer() {
        auto signer = std::make_shared<StandInSigner>();
        engine().signer = signer;
        engine().cached_ca.reset();
        return *signer;
    }

    // A stored bundle whose summary says what the test gives; the certificate text is a marker.
    void store_summary(std::string id, std::string serial, std::string not_after, std::vector<std::string> dns = {},
                       std::int64_t stored_days = 30) {
        state::CertificateMetadata metadata;
        // Without DNS names the subject still needs a common name, so a fixed one stands in.
        metadata.subject_cn = dns.empty() ? std::string("no-names") : dns.front();
        metadata.subject = "CN=" + *metadata.subject_cn;
        metadata.issuer_cn = "Test CA";
        metadata.serial = std::move(serial);
        metadata.not_before = "2024-01-01T00:00:00Z";
        metadata.not_after = std::move(not_after);
        metadata.san_dns = std::move(dns);
        metadata.days_remaining = stored_days;
        // The marker is valid base64 for three zero bytes, so it yields non-empty DER but no
        // parsable certificate. A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(engine().certificates.value->store(std::move(id), {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                                                           "chain", metadata}).has_value());
    }

    // Declared before the state so that it is destroyed after it: the cached CA was loaded with a
    // path inside this directory.
    state::testing::ScratchDir dir_;
    endpoints::EndpointState state_;
};

}  // namespace drelm::acme::api::testing
