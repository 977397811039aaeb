#include "acme/server/ca_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/server/testing/startup_test_support.hpp"
#include "common/lockbox.hpp"
#include "core/cert/subject_name.hpp"
#include "core/cert/validity.hpp"

namespace drelm::acme::server {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using testing::LogCapture;
using testing::ScratchDir;
using testing::write_text;

constexpr std::string_view kTarget = "drelm_acme::server";
constexpr std::string_view kCachedMessage = "CA cached at startup — finalize and CRL requests will use in-memory CA";
constexpr std::string_view kPassphrase = "start-up test passphrase";

AcmeServerConfig config_for(const fs::path& state_dir) {
    AcmeServerConfig config;
    config.state_dir = state_dir;
    return config;
}

TEST(CaCacheAtStartup, NothingIsCachedOrLoggedWithoutAStateDirectoryOrWithoutACa) {
    ScratchDir empty;
    LogCapture log;
    EXPECT_FALSE(cache_ca_at_startup(AcmeServerConfig{}));
    EXPECT_FALSE(cache_ca_at_startup(config_for(empty.path())));
    EXPECT_FALSE(log.has(Level::Info, kTarget, kCachedMessage));
}

TEST(CaCacheAtStartup, TheIssuingCaOfTheFilesIsCachedWithTheConfiguredUrlsAndIssuesCertificatesOpensslVerifies) {
    ScratchDir state;
    testing::make_openssl_ca(state.path());
    AcmeServerConfig config = config_for(state.path());
    config.cdp_url = "http://ca.test/crl/ca.crl";
    config.aia_base_url = "http://ca.test";
    LogCapture log;
    auto cached = cache_ca_at_startup(config);
    ASSERT_TRUE(cached);
    EXPECT_EQ(log.count(Level::Info, kTarget, kCachedMessage), 1u);
    EXPECT_EQ(kCachedMessage.size(), 72u);
    EXPECT_EQ(cached->authority.kind(), core::cert::CaKind::Intermediate);
    EXPECT_EQ(cached->authority.crl_url, "http://ca.test/crl/ca.crl");
    EXPECT_EQ(cached->authority.aia_base_url, "http://ca.test");

    // The cached CA signs what the operator's own root accepts, with the configured URLs inside.
    core::cert::SubjectAltNames names;
    names.dns_names = {"host.test"};
    auto issued = cached->authority.issue_with_new_key(core::cert::SubjectName::with_common_name("host.test"),
                                                       core::algo::AlgorithmId::EcdsaP256,
                                                       core::cert::Validity::for_days(1), names);
    ASSERT_TRUE(issued) << issued.error().to_string();
    write_text(state / "leaf.crt", issued->pem);
    const auto verified = base::testing::run_command(
        "openssl verify -CAfile " + (state / "ca" / "root.crt").string() + " -untrusted " +
        (state / "ca" / "issuing.crt").string() + " " + (state / "leaf.crt").string());
    EXPECT_TRUE(verified.ok()) << verified.output;
    const auto text = base::testing::run_command("openssl x509 -noout -text -in " + (state / "leaf.crt").string());
    EXPECT_THAT(text.output, ::testing::HasSubstr("URI:http://ca.test/crl/ca.crl"));
    EXPECT_THAT(text.output, ::testing::HasSubstr("CA Issuers - URI:http://ca.test/ca.crt"));
}

TEST(CaCacheAtStartup, TheLockboxComesFirstAndAWrongPassphraseCachesNothingRatherThanTheFiles) {
    ScratchDir state;
    testing::make_openssl_ca(state.path());
    {
        auto lockbox = common::Lockbox::open(state / "keystore.db", kPassphrase);
        ASSERT_TRUE(lockbox);
        const std::string key = testing::read_text(state / "ca" / "issuing.key");
        ASSERT_TRUE(lockbox->store_key("issuing-ca", base::as_bytes(key), std::nullopt, "CA key"));
    }
    AcmeServerConfig config = config_for(state.path());
    config.lockbox_passphrase = base::SecretString(kPassphrase);
    {
        LogCapture log;
        EXPECT_TRUE(cache_ca_at_startup(config));
        EXPECT_TRUE(log.has(Level::Info, "drelm_acme::server::issuance",
                            "Loaded CA from encrypted lockbox (key: issuing-ca)"));
        EXPECT_TRUE(log.has(Level::Info, kTarget, kCachedMessage));
    }
    // The lockbox refused the passphrase: the key files beside it are not a way round that.
    config.lockbox_passphrase = base::SecretString("not the passphrase");
    LogCapture log;
    EXPECT_FALSE(cache_ca_at_startup(config));
    EXPECT_FALSE(log.has(Level::Info, kTarget, kCachedMessage));
}

}  // namespace
}  // namespace drelm::acme::server
