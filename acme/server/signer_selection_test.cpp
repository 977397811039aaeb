#include "acme/server/signer_selection.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/server/testing/startup_test_support.hpp"
#include "base/testing/scoped_env.hpp"
#include "common/lockbox.hpp"

namespace drelm::acme::server {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::messages_of;
using testing::ScratchDir;
using testing::write_text;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::string_view kTarget = "drelm_acme::server";
constexpr const char* kPasswordVariable = "DRELM_WINDOWS_CA_PASSWORD";

AcmeServerConfig config_for(const fs::path& state_dir) {
    AcmeServerConfig config;
    config.state_dir = state_dir;
    return config;
}

// A Windows configuration that the signer accepts, with `extra` members spliced in.
std::string windows_file(const std::string& extra = R"("username": "svc-acme")") {
    return R"({"type": "windows_bridge", "windows_ca": {"hostname": "ca01.corp.test", "ca_name": "Corp Issuing CA", )" +
           extra + "}}";
}

TEST(SelectSigner, FilesThatNameNoUsableBridgeGiveNoSignerAndNoLogLine) {
    const std::vector<std::optional<std::string>> files = {
        std::nullopt,  // no file
        R"({"type": "windows_bridge"})",  // no "windows_ca"
        R"({"type": "ndes_bridge"})",
        R"({"type": "ndes_bridge", "ndes": {}})",
        R"({"type": "ndes_bridge", "ndes": {"url": 5}})",
        R"({"type": "ndes_bridge", "ndes": "https://ndes.test"})",
        R"({"type": "Windows_Bridge", "windows_ca": {}})",
        R"({"type": "windows-bridge", "windows_ca": {}})",
        R"({"type": "subordinate_ca", "serial_counter": 3})",
        R"({"type": 1})",
        R"({"serial_counter": 3})",
        R"({})",
        R"(["windows_bridge"])",
        R"({"type": "windows_bridge")",
        "{\"type\": \"windows_bridge\", \"windows_ca\": {}, \"x\": \"\xff\"}",
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.value_or("(no file)"));
        ScratchDir state;
        if (file) write_text(state / "ca" / "config.json", *file);
        LogCapture log;
        EXPECT_EQ(select_signer(config_for(state.path())), nullptr);
        EXPECT_THAT(messages_of(log, kTarget), ElementsAre());
    }
    EXPECT_EQ(select_signer(AcmeServerConfig{}), nullptr);
}

TEST(SelectSigner, TheWindowsPasswordComesFromTheFirstSourceThatExists) {
    struct Case {
        std::string name;
        std::optional<std::string> variable;  // DRELM_WINDOWS_CA_PASSWORD; none: unset
        std::optional<std::string> passphrase;  // the start-up lockbox passphrase
        std::optional<std::string> stored;  // "windows-ca-password" in the lockbox; none: no lockbox
        std::string extra = R"("username": "svc-acme")";
        std::vector<std::string> messages;
        bool built;
    };
    const std::string created = "INFO Windows CA Bridge signer initialized (lazy connect on first use): Windows AD CS via WinRM";
    const std::vector<Case> cases = {
        {"from the environment", "s3cret", std::nullopt, std::nullopt, R"("username": "svc-acme")",
         {"INFO Using Windows CA password from DRELM_WINDOWS_CA_PASSWORD env var", created}, true},
        {"the environment wins over the lockbox", "s3cret", "pass", "in-lockbox", R"("username": "svc-acme")",
         {"INFO Using Windows CA password from DRELM_WINDOWS_CA_PASSWORD env var", created}, true},
        {"set but empty: the lockbox is not asked", "", "pass", "in-lockbox", R"("username": "svc-acme")",
         {"WARN DRELM_WINDOWS_CA_PASSWORD is set but empty"}, false},
        {"from the lockbox, without a line of its own", std::nullopt, "pass", "in-lockbox",
         R"("username": "svc-acme")", {created}, true},
        {"no source", std::nullopt, std::nullopt, std::nullopt, R"("username": "svc-acme")",
         {"WARN Windows Bridge configured but no password source (set DRELM_WINDOWS_CA_PASSWORD, use lockbox, or "
          "configure certificate auth)"},
         false},
        {"no lockbox file", std::nullopt, "pass", std::nullopt, R"("username": "svc-acme")",
         {"WARN Windows Bridge configured but lockbox not found"}, false},
        {"lockbox without the entry", std::nullopt, "pass", "", R"("username": "svc-acme")",
         {"WARN Failed to load Windows CA password from lockbox: Key not found: windows-ca-password"}, false},
        {"entry not UTF-8", std::nullopt, "pass", "\xff\xfe", R"("username": "svc-acme")",
         {"WARN Windows CA password in lockbox is not valid UTF-8"}, false},
        {"empty user name", "s3cret", std::nullopt, std::nullopt, R"("username": "")",
         {"INFO Using Windows CA password from DRELM_WINDOWS_CA_PASSWORD env var",
          "WARN Windows Bridge configured but username is empty"},
         false},
        {"only the key path: password auth after the warning", "s3cret", std::nullopt, std::nullopt,
         R"("username": "svc-acme", "client_key_path": "/etc/ssl/key.pem")",
         {"WARN Partial certificate auth config: only client_key_path is set. Both client_cert_path and "
          "client_key_path are required for certificate auth. Falling back to NTLM password auth.",
          "INFO Using Windows CA password from DRELM_WINDOWS_CA_PASSWORD env var", created},
         true},
        {"refused by the signer", "s3cret", std::nullopt, std::nullopt, R"("username": "svc-acme", "template": "Web Server")",
         {"INFO Using Windows CA password from DRELM_WINDOWS_CA_PASSWORD env var",
          "WARN Failed to create Windows CA signer: Configuration error: Invalid characters in template: 'Web Server'. "
          "Only alphanumeric, hyphens, and underscores allowed."},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir state;
        write_text(state / "ca" / "config.json", windows_file(c.extra));
        if (c.stored) {
            auto lockbox = common::Lockbox::open(state / "keystore.db", "pass");
            ASSERT_TRUE(lockbox);
            if (!c.stored->empty()) ASSERT_TRUE(lockbox->store_key("windows-ca-password", base::as_bytes(*c.stored)));
        }
        AcmeServerConfig config = config_for(state.path());
        if (c.passphrase) config.lockbox_passphrase = base::SecretString(*c.passphrase);
        base::testing::ScopedEnv variable(kPasswordVariable, c.variable ? c.variable->c_str() : nullptr);
        LogCapture log;
        const auto signer = select_signer(config);
        EXPECT_EQ(signer != nullptr, c.built);
        EXPECT_THAT(messages_of(log, kTarget), ElementsAreArray(c.messages));
        // Whatever it held, the variable is gone: no child process inherits the password.
        EXPECT_EQ(std::getenv(kPasswordVariable), nullptr);
    }
}

TEST(SelectSigner, CertificateAuthenticationAsksForNoPassword) {
    ScratchDir state;
    write_text(state / "client.crt", "certificate");
    write_text(state / "client.key", "key");
    write_text(state / "ca" / "config.json",
               windows_file(R"("client_cert_path": ")" + (state / "client.crt").string() + R"(", "client_key_path": ")" +
                            (state / "client.key").string() + R"(")"));
    base::testing::ScopedEnv variable(kPasswordVariable, nullptr);
    LogCapture log;
    const auto signer = select_signer(config_for(state.path()));
    ASSERT_NE(signer, nullptr);
    EXPECT_THAT(messages_of(log, kTarget),
                ElementsAre("INFO Windows CA Bridge using certificate-based WinRM auth",
                            "INFO Windows CA Bridge signer initialized (lazy connect on first use): Windows AD CS via WinRM"));
}

TEST(SelectSigner, AnNdesObjectWithAUrlBuildsTheNdesSignerOrWarnsWhyNot) {
    ScratchDir state;
    write_text(state / "ca" / "config.json", R"({"type": "ndes_bridge", "ndes": {"url": "https://ndes.test/certsrv/mscep/mscep.dll"}})");
    LogCapture log;
    const auto signer = select_signer(config_for(state.path()));
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->name(), "Windows AD CS via NDES/SCEP");
    EXPECT_EQ(signer->ca_certificate_pem(), "");
    EXPECT_TRUE(log.has(base::log::Level::Info, kTarget, "NDES/SCEP signer initialized: Windows AD CS via NDES/SCEP"));

    write_text(state / "ca" / "config.json", R"({"type": "ndes_bridge", "ndes": {"url": ""}})");
    LogCapture refused;
    EXPECT_EQ(select_signer(config_for(state.path())), nullptr);
    EXPECT_EQ(refused.count_starting(base::log::Level::Warn, kTarget, "Failed to create NDES signer: Configuration error: "), 1u);
}

}  // namespace
}  // namespace drelm::acme::server
