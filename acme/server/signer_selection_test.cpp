/*
 * Exercises select_signer with configuration files written to a scratch state directory, judging
 * each by the pointer returned and the lines logged under one target. The first test covers files
 * that must give null in silence. The other two have a bridge built from its settings and check
 * what it logs, including the warning when the NDES builder refuses.
 */
#include "acme/server/signer_selection.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/server/testing/startup_test_support.hpp"
#include "base/testing/scoped_env.hpp"

namespace drelm::acme::server {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::messages_of;
using testing::ScratchDir;
using testing::write_text;
using ::testing::ElementsAre;

constexpr std::string_view kTarget = "drelm_acme::server";
constexpr const char* kPasswordVariable = "DRELM_WINDOWS_CA_PASSWORD";

AcmeServerConfig config_for(const fs::path& state_dir) {
    // The other members keep their defaults, so no lockbox passphrase is present in these tests.
    AcmeServerConfig config;
    config.state_dir = state_dir;
    return config;
}

// A Windows configuration that the signer accepts, with `extra` members spliced in.
std::string windows_file(const std::string& extra = R"("username": "svc-acme")") {
    // The fixed part ends in a comma and the suffix closes both objects, so `extra` must hold at
    // least one whole member and no comma at its end.
    return R"({"type": "windows_bridge", "windows_ca": {"hostname": "ca01.corp.test", "ca_name": "Corp Issuing CA", )" +
           extra + "}}";
}

TEST(SelectSigner, FilesThatNameNoUsableBridgeGiveNoSignerAndNoLogLine) {
    // The near misses "Windows_Bridge" and "windows-bridge" show that the type is matched exactly.
    // The last two entries fail in parsing: one lacks its closing brace, the other holds the byte
    // 0xFF, which cannot occur in UTF-8.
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
        // The cases share their assertions, so a failure needs the file's text to show which one
        // broke.
        SCOPED_TRACE(file.value_or("(no file)"));
        ScratchDir state;
        if (file) write_text(state / "ca" / "config.json", *file);
        LogCapture log;
        EXPECT_EQ(select_signer(config_for(state.path())), nullptr);
        EXPECT_THAT(messages_of(log, kTarget), ElementsAre());
    }
    // Without a state directory there is no path to build, and the first check returns.
    EXPECT_EQ(select_signer(AcmeServerConfig{}), nullptr);
}

TEST(SelectSigner, CertificateAuthenticationAsksForNoPassword) {
    ScratchDir state;
    write_text(state / "client.crt", "certificate");
    write_text(state / "client.key", "key");
    write_text(state / "ca" / "config.json",
               windows_file(R"("client_cert_path": ")" + (state / "client.crt").string() + R"(", "client_key_path": ")" +
                            (state / "client.key").string() + R"(")"));
    // Keeps a password set in the shell that runs the tests from affecting the result.
    base::testing::ScopedEnv variable(kPasswordVariable, nullptr);
    LogCapture log;
    const auto signer = select_signer(config_for(state.path()));
    ASSERT_NE(signer, nullptr);
    // ElementsAre wants exactly these lines in this order, so an extra warning about a password
    // would fail the test too.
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

    // This "url" is a string, so it reaches the builder and the refusal is logged, whereas the
    // number 5 in the first test is turned down in silence. Only the start of the message is
    // compared, which leaves the reason's wording free.
    write_text(state / "ca" / "config.json", R"({"type": "ndes_bridge", "ndes": {"url": ""}})");
    LogCapture refused;
    EXPECT_EQ(select_signer(config_for(state.path())), nullptr);
    EXPECT_EQ(refused.count_starting(base::log::Level::Warn, kTarget, "Failed to create NDES signer: Configuration error: "), 1u);
}

}  // namespace
}  // namespace drelm::acme::server
