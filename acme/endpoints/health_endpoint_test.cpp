#include <utility>  // before any Asio header

#include "acme/endpoints/health_endpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acme/endpoints/testing/monitoring_fixture.hpp"
#include "acme/engine/testing/test_ca.hpp"
#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::endpoints {
namespace {

using testing::kReadKey;
using testing::kUnknownKey;
using testing::run_coroutine;

// An external CA whose health check answers as told, counting the checks.
class StandInSigner final : public signer::ExternalSigner {
public:
    explicit StandInSigner(std::optional<signer::SignerError> failure) : failure_(std::move(failure)) {}

    boost::asio::awaitable<base::Result<signer::SignedCertificate, signer::SignerError>> sign(
        std::string, std::vector<std::string>) override {
        co_return base::Err(signer::SignerError::internal("not used here"));
    }
    std::string ca_certificate_pem() const override { return {}; }
    boost::asio::awaitable<base::Result<void, signer::SignerError>> health_check() override {
        checks.fetch_add(1);
        if (failure_) co_return base::Err(*failure_);
        co_return base::Ok{};
    }
    std::string_view name() const override { return "Windows AD CS via NDES/SCEP"; }

    std::atomic<int> checks{0};

private:
    std::optional<signer::SignerError> failure_;
};

// The PHC string python3-argon2 makes for `password` (cheap parameters: the check is what is
// tested, not its cost).
const std::string& admin_hash() {
    static const std::string phc = [] {
        const auto result = base::testing::run_command(
            "/usr/bin/python3 -c 'from argon2.low_level import hash_secret, Type; import os; "
            "print(hash_secret(b\"s3cret:pw\", os.urandom(16), 1, 8, 1, 32, Type.ID).decode())'");
        EXPECT_TRUE(result.ok()) << result.output;
        return result.output.substr(0, result.output.find('\n'));
    }();
    return phc;
}

std::string basic(std::string_view user_and_password) {
    return "Basic " + base::base64_encode(base::as_bytes(user_and_password));
}

enum class Signer { None, Healthy, Failing };

class HealthEndpointTest : public testing::MonitoringFixture {
protected:
    HealthEndpointTest() {
        // A start instant ahead of the clock reads as 0 seconds of uptime.
        state_.started_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
    }
    void configure(bool ca, Signer signer) {
        if (ca) {
            state_.engine.cached_ca =
                engine::testing::loaded_copy(engine::testing::shared_ca(core::algo::AlgorithmId::EcdsaP256));
        } else {
            state_.engine.cached_ca.reset();
        }
        signer_.reset();
        if (signer != Signer::None) {
            signer_ = std::make_shared<StandInSigner>(
                signer == Signer::Failing ? std::optional(signer::SignerError::connection_failed("refused"))
                                          : std::nullopt);
        }
        state_.engine.signer = signer_;
    }
    http::Response health(const http::Headers& headers) {
        return run_coroutine([&] { return get_health(state_, headers); });
    }

    std::shared_ptr<StandInSigner> signer_;
};

const std::string kStats =
    R"("stats":{"accounts":0,"orders":0,"revocations":0,"certificates_issued":0,"requests_total":0})";

TEST_F(HealthEndpointTest, StatusFollowsTheCaAndTheSignerAndOnlyAKeyHolderSeesTheDetails) {
    struct Case {
        std::string name;
        bool ca;
        Signer signer;
        std::uint16_t status;
        std::string basic_body;
        std::string detailed_body;
    };
    const std::string healthy_signer = R"("signer":{"description":"Windows AD CS via NDES/SCEP","healthy":true},)";
    const std::string failing_signer =
        R"("signer":{"description":"Windows AD CS via NDES/SCEP","healthy":false,"error":"Connection to CA failed: refused"},)";
    const std::vector<Case> cases = {
        {"nothing to issue with", false, Signer::None, 503, R"({"status":"unhealthy","ca":{"available":false}})",
         R"({"status":"unhealthy","version":"0.5.2","uptime_seconds":0,"ca":{"available":false},)" + kStats + "}"},
        {"a cached CA", true, Signer::None, 200, R"({"status":"healthy","ca":{"available":true}})",
         R"({"status":"healthy","version":"0.5.2","uptime_seconds":0,"ca":{"available":true},)" + kStats + "}"},
        {"a healthy signer", false, Signer::Healthy, 200, R"({"status":"healthy","ca":{"available":true}})",
         R"({"status":"healthy","version":"0.5.2","uptime_seconds":0,"ca":{"available":true},)" + healthy_signer +
             kStats + "}"},
        {"a failing signer beside a cached CA", true, Signer::Failing, 200,
         R"({"status":"degraded","ca":{"available":true}})",
         R"({"status":"degraded","version":"0.5.2","uptime_seconds":0,"ca":{"available":true},)" + failing_signer +
             kStats + "}"},
        {"a failing signer alone", false, Signer::Failing, 200, R"({"status":"degraded","ca":{"available":true}})",
         R"({"status":"degraded","version":"0.5.2","uptime_seconds":0,"ca":{"available":true},)" + failing_signer +
             kStats + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.ca, c.signer);
        const http::Response anonymous = health({});
        EXPECT_EQ(anonymous.status, c.status);
        EXPECT_EQ(anonymous.body, c.basic_body);
        EXPECT_EQ(anonymous.headers.fields(), (std::vector<http::HeaderField>{{"content-type", "application/json"}}));
        const http::Response detailed = health({{"authorization", "Bearer " + std::string(kReadKey)}});
        EXPECT_EQ(detailed.status, c.status);
        EXPECT_EQ(detailed.body, c.detailed_body);
        if (signer_) {
            EXPECT_EQ(signer_->checks.load(), 2) << "every request checks the signer, anonymous ones too";
        }
    }
}

TEST_F(HealthEndpointTest, AnswersWhileAnIssuanceHoldsTheCachedCa) {
    configure(true, Signer::None);
    std::unique_lock held(state_.engine.cached_ca_mutex);  // as a long signature holds it
    auto reply = std::async(std::launch::async, [&] { return health({}); });
    const bool answered = reply.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held.unlock();
    EXPECT_TRUE(answered) << "the health check waited for the CA's signing lock";
    EXPECT_EQ(reply.get().body, R"({"status":"healthy","ca":{"available":true}})");
}

TEST_F(HealthEndpointTest, AValidKeyOrTheAdminBasicCredentialsOpenTheDetailedReply) {
    configure(true, Signer::None);
    const std::string key(kReadKey);
    const std::string right = basic("admin:s3cret:pw");
    struct Case {
        std::string name;
        bool admin_configured;
        http::Headers headers;
        bool detailed;
    };
    const std::vector<Case> cases = {
        {"bearer key", false, {{"authorization", "Bearer " + key}}, true},
        {"x-api-key", false, {{"x-api-key", key}}, true},
        {"x-api-key beside a non-bearer authorization", false, {{"authorization", "Basic abc"}, {"x-api-key", key}}, true},
        {"unknown key", false, {{"x-api-key", std::string(kUnknownKey)}}, false},
        {"lower-case bearer", false, {{"authorization", "bearer " + key}}, false},
        {"admin Basic", true, {{"authorization", right}}, true},
        {"admin Basic after a refused key", true, {{"authorization", right}, {"x-api-key", std::string(kUnknownKey)}},
         true},
        {"admin Basic, wrong password", true, {{"authorization", basic("admin:s3cret:px")}}, false},
        {"admin Basic, wrong user", true, {{"authorization", basic("root:s3cret:pw")}}, false},
        {"admin Basic, user of another length", true, {{"authorization", basic("administrator:s3cret:pw")}}, false},
        {"lower-case basic", true, {{"authorization", "basic " + right.substr(6)}}, false},
        {"Basic without a colon", true, {{"authorization", basic("admin")}}, false},
        {"Basic that is not ASCII", true, {{"authorization", right + "\xc3\xa9"}}, false},
        {"Basic with no admin configured", false, {{"authorization", right}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.admin_configured) {
            state_.settings.admin_credentials = http::AdminCredentials{"admin", admin_hash()};
        } else {
            state_.settings.admin_credentials.reset();
        }
        const http::Response reply = health(c.headers);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.find("\"version\":\"0.5.2\"") != std::string::npos, c.detailed) << reply.body;
        if (!c.detailed) {
            EXPECT_EQ(reply.body, R"({"status":"healthy","ca":{"available":true}})");
        }
    }
}

TEST_F(HealthEndpointTest, TheDetailsCountTheStoresAndShowTheUptimeAndTheLastCrlUpdate) {
    configure(true, Signer::None);
    state_.started_at = std::chrono::steady_clock::now() - std::chrono::seconds(90);
    for (const auto status : {state::AccountStatus::Valid, state::AccountStatus::Deactivated}) {
        state::Account account;
        account.id = base::Uuid::new_v4().to_string();
        account.status = status;
        account.jwk_thumbprint = account.id;
        ASSERT_TRUE(state_.engine.accounts.value->create(account).has_value());
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(state_.engine.orders.value->create(state::Order::create("a", {}, "https://acme.test")).has_value());
    state_.engine.revocations.value.emplace("01", state::RevokedCertificate{"01", {}, {}, 0});
    state_.engine.metrics.certificates_issued = 5;
    state_.engine.metrics.requests = 42;
    const http::Headers key{{"x-api-key", std::string(kReadKey)}};

    // Before the first CRL update there is no such member; after it, the file's text trimmed.
    // Text that is not UTF-8 leaves the member out again.
    const std::string stats =
        R"("stats":{"accounts":2,"orders":3,"revocations":1,"certificates_issued":5,"requests_total":42})";
    const std::string head = R"({"status":"healthy","version":"0.5.2","uptime_seconds":90,"ca":{"available":true},)";
    EXPECT_EQ(health(key).body, head + stats + "}");
    dir_.write("ca/crl-last-update", "\n 2024-05-01T06:00:00Z \t\n");
    EXPECT_EQ(health(key).body, head + stats + R"(,"crl_last_update":"2024-05-01T06:00:00Z"})");
    dir_.write("ca/crl-last-update", "2024-05-01\xff");
    EXPECT_EQ(health(key).body, head + stats + "}");
    state_.engine.settings.state_dir.reset();
    dir_.write("ca/crl-last-update", "2024-05-01T06:00:00Z");
    EXPECT_EQ(health(key).body, head + stats + "}") << "no state directory, no CRL time";
}

}  // namespace
}  // namespace drelm::acme::endpoints
