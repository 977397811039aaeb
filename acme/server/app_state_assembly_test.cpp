/*
 * Assembles real application states, in memory or over scratch directories, and looks at what
 * ended up in them and what was logged. The helpers build a minimal configuration, assemble it and
 * run a coroutine to its end. The tests go from settings and defaults through a restart, the
 * choice between signer and local CA, and the failures that stop start-up, to the connectivity
 * test with a signer whose answer is set in advance. Where the process itself must end, a death
 * test checks it in a child process.
 */
#include "acme/server/app_state_assembly.hpp"

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "acme/server/testing/startup_test_support.hpp"
#include "acme/state/revocation.hpp"
#include "base/uuid.hpp"

namespace drelm::acme::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::log::Level;
using testing::LogCapture;
using testing::messages_of;
using testing::ScratchDir;
using testing::write_text;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr std::string_view kTarget = "drelm_acme::server";
// Marks that the local CA was loaded; the tests below rely on its absence as much as on its
// presence.
constexpr std::string_view kCachedMessage = "CA cached at startup — finalize and CRL requests will use in-memory CA";

// For the cases that must succeed. A failure is recorded with its text and null is returned, so
// callers assert on the pointer before using it. Tests of a failing assembly call
// assemble_app_state directly.
std::shared_ptr<AppState> assemble(AcmeServerConfig config, ServerRuntime runtime = {},
                                   std::shared_ptr<db::DbStore> db = nullptr) {
    auto state = assemble_app_state(std::move(config), std::move(db), runtime);
    EXPECT_TRUE(state) << state.error().to_string();
    return state ? std::move(state).value() : nullptr;
}

// Sets only the external URL and the state directory; everything else keeps its default, so each
// test shows just the settings it is about.
AcmeServerConfig config_for(std::optional<fs::path> state_dir) {
    AcmeServerConfig config;
    config.external_url = "https://ca.test:8443";
    config.state_dir = std::move(state_dir);
    return config;
}

// The context runs until it has no work left, so the coroutine is finished when this returns. That
// also keeps a state passed to it by reference alive for long enough.
void run_to_end(asio::awaitable<void> operation) {
    asio::io_context context;
    asio::co_spawn(context, std::move(operation), asio::detached);
    context.run();
}

// Follows each configured value to its place in the engine's settings, the endpoint settings or
// the admin settings. The values differ between neighbouring fields, such as 30 days and 5
// minutes, so that two fields swapped by mistake would show.
TEST(AssembleAppState, WithoutAStateDirectoryEverythingStartsEmptyInMemoryWithTheConfiguredSettings) {
    AcmeServerConfig config = config_for(std::nullopt);
    config.ca_id = "ops";
    config.allow_wildcards = true;
    config.caa_identities = std::vector<std::string>{"ca.test"};
    config.dns_server = "127.0.0.1:5353";
    config.terms_of_service = "https://ca.test/terms";
    config.website = "https://ca.test/";
    config.external_account_required = true;
    config.cert_validity_days = 30;
    config.cert_validity_minutes = 5;
    config.cdp_url = "http://ca.test/crl";
    config.aia_base_url = "http://ca.test";
    config.lockbox_passphrase = base::SecretString("lockbox passphrase");
    config.tls_cert = "/etc/drelm/tls/server-chain.crt";
    config.allowed_domains = std::vector<std::string>{"**.test"};
    config.denied_domains = std::vector<std::string>{"bad.test"};
    config.admin_token = base::SecretString(std::string(64, 'f'));
    config.admin_credentials = http::AdminCredentials{"admin", "$argon2id$hash"};
    // Declared before the state so that it outlives it; its executor is compared below to show
    // that the runtime's blocking executor reaches the engine.
    asio::thread_pool pool(1);
    LogCapture log;
    const auto state = assemble(std::move(config), ServerRuntime{pool.get_executor()});
    ASSERT_TRUE(state);

    const engine::EngineState& engine = state->endpoints.engine;
    // The stores are held through their base types, so a cast to the concrete type is what tells a
    // memory store from a file store.
    EXPECT_NE(dynamic_cast<const state::MemoryAccountStore*>(engine.accounts.value.get()), nullptr);
    EXPECT_NE(dynamic_cast<const state::MemoryOrderStore*>(engine.orders.value.get()), nullptr);
    EXPECT_NE(dynamic_cast<const state::MemoryCertStore*>(engine.certificates.value.get()), nullptr);
    EXPECT_TRUE(engine.revocations.value.empty());
    // Nothing to load a CA from and no signer selected: both stay empty, and that is not an error.
    EXPECT_FALSE(engine.cached_ca);
    EXPECT_EQ(engine.signer, nullptr);
    EXPECT_EQ(engine.db, nullptr);
    ASSERT_TRUE(engine.blocking);
    EXPECT_TRUE(*engine.blocking == asio::any_io_executor(pool.get_executor()));
    // Installed because auto-validation was left off, as the settings check below confirms.
    EXPECT_TRUE(engine.validate_challenge);
    EXPECT_TRUE(engine.check_caa);

    const engine::EngineSettings& settings = engine.settings;
    EXPECT_EQ(settings.external_url, "https://ca.test:8443");
    EXPECT_EQ(settings.ca_id, "ops");
    EXPECT_EQ(settings.state_dir, std::nullopt);
    ASSERT_TRUE(settings.lockbox_passphrase);
    EXPECT_EQ(settings.lockbox_passphrase->view(), "lockbox passphrase");
    EXPECT_TRUE(settings.allow_wildcards);
    EXPECT_EQ(settings.caa_identities, std::vector<std::string>{"ca.test"});
    EXPECT_EQ(settings.dns_server, "127.0.0.1:5353");
    EXPECT_FALSE(settings.auto_validate);
    EXPECT_EQ(settings.terms_of_service, "https://ca.test/terms");
    EXPECT_TRUE(settings.external_account_required);
    EXPECT_EQ(settings.cert_validity_days, 30u);
    EXPECT_EQ(settings.cert_validity_minutes, 5u);
    EXPECT_EQ(settings.cdp_url, "http://ca.test/crl");
    EXPECT_EQ(settings.aia_base_url, "http://ca.test");
    EXPECT_EQ(engine.domain_policy.allowed(), std::vector<std::string>{"**.test"});
    EXPECT_EQ(engine.domain_policy.denied(), std::vector<std::string>{"bad.test"});
    EXPECT_TRUE(engine.domain_policy.check({"dns", "www.ca.test"}));
    EXPECT_FALSE(engine.domain_policy.check({"dns", "bad.test"}));

    EXPECT_EQ(state->endpoints.settings.website, "https://ca.test/");
    EXPECT_EQ(state->endpoints.settings.tls_cert, "/etc/drelm/tls/server-chain.crt");
    ASSERT_TRUE(state->endpoints.settings.admin_credentials);
    EXPECT_EQ(state->endpoints.settings.admin_credentials->username, "admin");
    ASSERT_NE(state->endpoints.api_keys, nullptr);
    // The token arrives as the same 64 characters that were configured.
    EXPECT_EQ(state->admin_auth.admin_token, std::string(64, 'f'));
    ASSERT_TRUE(state->admin_auth.admin_credentials);
    EXPECT_EQ(state->admin_auth.admin_credentials->password_hash, "$argon2id$hash");
    EXPECT_EQ(state->config.external_url, "https://ca.test:8443");

    // Matches the full list in order, so it also proves that the stores are built as accounts,
    // orders, certificates and that nothing else is logged under this target.
    EXPECT_THAT(messages_of(log, kTarget), ElementsAre("INFO No state_dir configured, using in-memory account store",
                                                       "INFO No state_dir configured, using in-memory order store",
                                                       "INFO No state_dir configured, using in-memory certificate store"));
}

// The counterpart of the test above, where the validator is installed: only this setting removes
// it, and the CAA check does not depend on it.
TEST(AssembleAppState, AutoValidationInstallsNoChallengeValidatorButStillTheCaaCheck) {
    AcmeServerConfig config = config_for(std::nullopt);
    config.auto_validate_challenges = true;
    const auto state = assemble(std::move(config));
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->endpoints.engine.settings.auto_validate);
    EXPECT_FALSE(state->endpoints.engine.validate_challenge);
    EXPECT_TRUE(state->endpoints.engine.check_caa);
    // No admin mechanism configured: none is made up.
    EXPECT_FALSE(state->admin_auth.admin_token);
    EXPECT_FALSE(state->admin_auth.admin_credentials);
}

// Two assemblies of the same configuration must not share a key, or a cookie from one run would be
// accepted by the next. Two random 32-byte keys being equal by chance is not a practical concern.
TEST(AssembleAppState, EveryAssemblyMakesANewSessionKey) {
    const auto first = assemble(config_for(std::nullopt));
    const auto second = assemble(config_for(std::nullopt));
    ASSERT_TRUE(first && second);
    const base::ByteView a = first->admin_auth.session_key.view();
    const base::ByteView b = second->admin_auth.session_key.view();
    // The size is asserted first, so two empty keys cannot pass for a meaningful comparison.
    ASSERT_EQ(a.size(), 32u);
    EXPECT_FALSE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
}

// Writes one account, one order, one certificate and one revocation through a first state, then
// reads them back through a second one over the same directory.
TEST(AssembleAppState, WhatARunStoredIsThereAfterARestart) {
    ScratchDir state_dir;
    testing::make_openssl_ca(state_dir.path());
    const std::string account_id = base::Uuid::new_v4().to_string();
    std::string order_id;
    {
        // This state lives only inside the block, so it is gone before the second is assembled and
        // whatever the second knows must have come from the directory.
        const auto first = assemble(config_for(state_dir.path()));
        ASSERT_TRUE(first);
        engine::EngineState& engine = first->endpoints.engine;
        state::Account account;
        account.id = account_id;
        account.jwk_thumbprint = "thumbprint-of-the-key";
        account.created_at = base::UtcTime::now();
        ASSERT_TRUE(engine.accounts.value->create(account));
        auto order = engine.orders.value->create(
            state::Order::create(account_id, {{"dns", "host.test"}}, "https://ca.test:8443"));
        ASSERT_TRUE(order);
        // The id is kept outside the block because the second run looks up both the order and its
        // certificate by it.
        order_id = order->id;
        // The certificate is stored under the order's id. Its text is only a stub, which is enough
        // because the test just asks whether an entry is found.
        ASSERT_TRUE(engine.certificates.value->store(order_id, {"-----BEGIN CERTIFICATE-----\n", "", std::nullopt}));
        // Takes the directory as well as the map, so that the entry outlives this state.
        ASSERT_TRUE(state::add_revocation(engine.revocations.value,
                                          {"0a1b2c", {}, base::UtcTime::now(), 1}, state_dir.path()));
    }

    // Capturing starts only now, so the messages checked below belong to the second run alone.
    LogCapture log;
    const auto second = assemble(config_for(state_dir.path()));
    ASSERT_TRUE(second);
    engine::EngineState& engine = second->endpoints.engine;
    // Looks the account up by thumbprint rather than by id, which shows that this way of finding
    // it also works after a restart.
    const auto account = engine.accounts.value->find_by_thumbprint("thumbprint-of-the-key");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->id, account_id);
    const auto order = engine.orders.value->get(order_id);
    ASSERT_TRUE(order);
    EXPECT_EQ(order->identifiers, (std::vector<state::Identifier>{{"dns", "host.test"}}));
    EXPECT_NE(engine.certificates.value->get(order_id), nullptr);
    ASSERT_EQ(engine.revocations.value.size(), 1u);
    // The reason code 1 given to the revocation above comes back with it.
    EXPECT_EQ(engine.revocations.value.begin()->second.reason, 1);
    ASSERT_TRUE(engine.cached_ca);
    EXPECT_EQ(engine.cached_ca->authority.kind(), core::cert::CaKind::Intermediate);
    EXPECT_TRUE(log.has(Level::Info, kTarget, kCachedMessage));
    // Logged under another target than the CA message; the count of 1 is the single certificate
    // stored above.
    EXPECT_TRUE(log.has(Level::Info, "drelm_acme::server::types", "Loaded 1 certificates from persistent storage"));
}

// With an external signer the local CA signs nothing and is not loaded; a signer that cannot be
// built leaves the local CA to sign.
TEST(AssembleAppState, AnExternalSignerReplacesTheCachedLocalCaOnlyWhenItIsBuilt) {
    struct Case {
        std::string file;
        // Whether the file yields a signer; the local CA and its log message are expected exactly
        // when it does not.
        bool signer;
    };
    // Both files name the same signer type and differ in the URL: the https one gives a signer,
    // the ftp one does not, and start-up still succeeds with the local CA.
    for (const Case& c : {Case{R"({"type": "ndes_bridge", "ndes": {"url": "https://ndes.test/mscep"}})", true},
                          Case{R"({"type": "ndes_bridge", "ndes": {"url": "ftp://ndes.test"}})", false}}) {
        SCOPED_TRACE(c.file);
        // Each case gets its own directory with a usable CA in it, so a missing cached CA can only
        // be due to the signer.
        ScratchDir state_dir;
        testing::make_openssl_ca(state_dir.path());
        write_text(state_dir / "ca" / "config.json", c.file);
        LogCapture log;
        const auto state = assemble(config_for(state_dir.path()));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->endpoints.engine.signer != nullptr, c.signer);
        EXPECT_EQ(state->endpoints.engine.cached_ca.has_value(), !c.signer);
        EXPECT_EQ(log.has(Level::Info, kTarget, kCachedMessage), !c.signer);
    }
}

// The JSON breaks off in the middle of an object. The state directory itself is usable, so the
// stores are built and the error comes from the revocations.
TEST(AssembleAppState, ADamagedRevocationListStopsStartUpNamingTheFile) {
    ScratchDir state_dir;
    write_text(state_dir / "ca" / "revocations.json", "[{\"serial\": ");
    auto state = assemble_app_state(config_for(state_dir.path()), nullptr, {});
    ASSERT_FALSE(state);
    // Only the start of the message is fixed, up to the file's path; the parser's own words follow
    // it.
    EXPECT_THAT(state.error().to_string(), StartsWith("Failed to parse revocation list " +
                                                      (state_dir / "ca" / "revocations.json").string() + ": "));
}

// A plain file stands where the directory should be, so the first store already fails.
TEST(AssembleAppState, AnUnusableStateDirectoryStopsAtTheAccountStoreBeforeTheOthers) {
    ScratchDir scratch;
    const std::string file = scratch.write("state", "a file, not a directory");
    std::vector<std::string> stops;
    LogCapture log;
    // This `stop` records the message and returns, which lets the test see the error that the
    // assembly gives back after it.
    auto state = assemble_app_state(config_for(fs::path(file)), nullptr, {},
                                    [&](const std::string& message, SourcePlace) { stops.push_back(message); });
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().to_string(), "Start-up stopped: the state directory cannot hold the stores");
    // A single stop means that the order and certificate stores were not tried after the account
    // store had failed.
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_THAT(stops[0], StartsWith("FATAL: state_dir " + file + " configured but FileAccountStore init failed: "));
    EXPECT_THAT(messages_of(log, kTarget), ElementsAre());
}

// The same setup with the default `stop`, which does not return. The assembly runs in a child
// process, and the expected message is matched against what that child writes to standard error.
TEST(AssembleAppStateDeathTest, AnUnusableStateDirectoryAbortsTheServer) {
    ScratchDir scratch;
    const std::string file = scratch.write("state", "a file, not a directory");
    EXPECT_EXIT((void)assemble_app_state(config_for(fs::path(file)), nullptr, {}),
                ::testing::KilledBySignal(SIGABRT), "FATAL: state_dir .* configured but FileAccountStore init failed");
}

// A signer whose health check answers as it is told.
class CheckedSigner final : public signer::ExternalSigner {
public:
    // Without a failure the health check passes; with one, each check returns a copy of it.
    explicit CheckedSigner(std::optional<signer::SignerError> failure) : failure_(std::move(failure)) {}
    // The connectivity test asks only for the health check and the name, so this just has to
    // answer with some error.
    asio::awaitable<base::Result<signer::SignedCertificate, signer::SignerError>> sign(std::string,
                                                                                      std::vector<std::string>) override {
        co_return base::Err(signer::SignerError::internal("not used"));
    }
    std::string ca_certificate_pem() const override { return {}; }
    asio::awaitable<base::Result<void, signer::SignerError>> health_check() override {
        if (failure_) co_return base::Err(*failure_);
        co_return base::Ok{};
    }
    // Appears in the success line that the connectivity test logs.
    std::string_view name() const override { return "Windows AD CS via NDES/SCEP"; }

private:
    std::optional<signer::SignerError> failure_;
};

// Goes through the cases in which the process carries on: not asked for, asked for without a
// signer, and asked for with a healthy one. Each part captures its own log, so the lines of one do
// not count for the next.
TEST(SignerConnectivity, OnlyAskedForItRunsAndWithoutASignerItWarnsAndStartUpGoesOn) {
    auto state = assemble(config_for(std::nullopt));
    ASSERT_TRUE(state);
    {
        LogCapture log;
        run_to_end(test_signer_connectivity(*state));
        // Had the check run, this failure would have ended the test program itself, so getting
        // past the next line is already part of the proof.
        state->endpoints.engine.signer = std::make_shared<CheckedSigner>(signer::SignerError::timed_out());
        run_to_end(test_signer_connectivity(*state));  // not asked for: the failing signer is not called
        EXPECT_THAT(messages_of(log, kTarget), ElementsAre());
    }
    // The setting is changed on the finished state, because the connectivity test reads it from
    // there each time it runs.
    state->config.test_winrm = true;
    state->endpoints.engine.signer = nullptr;
    {
        LogCapture log;
        run_to_end(test_signer_connectivity(*state));
        EXPECT_THAT(messages_of(log, kTarget),
                    ElementsAre("WARN --test-winrm set but no Windows CA signer is configured; ignoring"));
    }
    state->endpoints.engine.signer = std::make_shared<CheckedSigner>(std::nullopt);
    LogCapture log;
    run_to_end(test_signer_connectivity(*state));
    EXPECT_THAT(messages_of(log, kTarget), ElementsAre("INFO Testing WinRM connectivity to Windows CA...",
                                                       "INFO WinRM connectivity test passed (Windows AD CS via NDES/SCEP)"));
}

// Kept apart from the cases above because a failed check exits the process, which only a child
// process can do without ending the other tests.
TEST(SignerConnectivityDeathTest, AFailedCheckEndsTheProcessWithStatusOneAfterItsErrorLine) {
    auto state = assemble(config_for(std::nullopt));
    ASSERT_TRUE(state);
    state->config.test_winrm = true;
    state->endpoints.engine.signer =
        std::make_shared<CheckedSigner>(signer::SignerError::connection_failed("no route to host"));
    EXPECT_EXIT(
        {
            // The log goes to standard error here, where the death test reads it.
            base::log::configure(base::log::Settings{base::log::Filter(), false, [](std::string_view line) {
                                                         // The line is a view with no terminating null
                                                         // promised, so its length is passed as the
                                                         // precision, which printf takes as an int.
                                                         std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()),
                                                                      line.data());
                                                     }});
            run_to_end(test_signer_connectivity(*state));
        },
        ::testing::ExitedWithCode(1),
        "ERROR drelm_acme::server: WinRM connectivity test failed: Connection to CA failed: no route to host");
}

}  // namespace
}  // namespace drelm::acme::server
