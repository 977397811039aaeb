#include "acme/server/banner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/server/testing/startup_test_support.hpp"

namespace drelm::acme::server {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using testing::messages_of;
using ::testing::ElementsAreArray;

constexpr std::string_view kTarget = "drelm_acme::server";

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The fixed middle of every banner, from the blank line after the policy to the admin heading's
// entries.
const std::vector<std::string> kEndpointLines = {
    "INFO ",
    "INFO Endpoints:",
    "INFO   GET  /directory           - ACME directory",
    "INFO   HEAD /new-nonce           - Get nonce",
    "INFO   POST /new-acct            - Create account",
    "INFO   POST /new-order           - Create order",
    "INFO   POST /authz/{id}          - Get authorization",
    "INFO   POST /chall/{id}          - Respond to challenge",
    "INFO   POST /order/{id}/finalize - Submit CSR",
    "INFO   POST /cert/{id}           - Download certificate",
    "INFO ",
    "INFO CA Certificates (public):",
    "INFO   GET  /ca.crt              - CA certificate (PEM)",
    "INFO   GET  /ca.cer              - CA certificate (DER)",
    "INFO   GET  /ca.p7c              - CA certificate (PKCS#7)",
    "INFO   GET  /chain.p7c           - Full chain (PKCS#7)",
    "INFO ",
    "INFO Distribution Points:",
    "INFO   GET  /terms               - Terms of service",
    "INFO   GET  /crl/:filename       - CRL distribution",
    "INFO   GET  /aia/:filename       - Authority Information Access",
    "INFO ",
    "INFO Admin Interface:",
    "INFO   GET  /admin               - Admin dashboard",
    "INFO   GET  /admin/api/status    - Server status",
    "INFO   GET  /admin/api/ca        - CA information",
    "INFO   GET  /admin/api/certs     - Issued certificates",
    "INFO   GET  /admin/api/accounts  - ACME accounts",
};
const std::vector<std::string> kDenyByDefault = {
    "WARN   Domain policy: DENY-BY-DEFAULT (no allowed domains configured)",
    "WARN   All certificate requests will be rejected until domains are allowed.",
    "WARN   Use --allow-domain, --domain-policy-file, or domain-policy.toml in state dir.",
};

TEST(StartupBanner, PlainHttpWithNoPolicyAndNoAdminAuthentication) {
    AcmeServerConfig config;
    config.external_url = "http://0.0.0.0:8080";
    LogCapture log;
    log_startup_banner(config, false);
    const auto expected = concat({
        {"INFO DRELM ACME Server starting", "INFO   Listening on: http://0.0.0.0:8080",
         "INFO   External URL: http://0.0.0.0:8080"},
        kDenyByDefault,
        kEndpointLines,
        {"ERROR   *** SECURITY: No admin authentication configured ***",
         "ERROR   *** Admin endpoints will reject ALL requests until auth is set ***",
         "ERROR   *** Set --admin-user with DRELM_ADMIN_PASSWORD or --admin-password-file (HTTP Basic), or "
         "admin_pfx_password_hash in webui-config.json (Bearer token) ***",
         "INFO "},
    });
    EXPECT_THAT(messages_of(log, kTarget), ElementsAreArray(expected));
}

TEST(StartupBanner, HttpsOnIpv6WithBothListsAndBothAdminMechanisms) {
    AcmeServerConfig config;
    config.bind_addr = asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 8443);
    config.external_url = "https://ca.test:8443";
    config.allowed_domains = std::vector<std::string>{"localhost", "**.test"};
    config.denied_domains = std::vector<std::string>{"bad.test"};
    config.domain_policy_source = "/etc/drelm/domain-policy.toml + CLI flags";
    config.admin_token = base::SecretString(std::string(64, 'a'));
    config.admin_credentials = http::AdminCredentials{"admin", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"};
    LogCapture log;
    log_startup_banner(config, true);
    const auto expected = concat({
        {"INFO DRELM ACME Server starting", "INFO   Listening on: https://[::1]:8443",
         "INFO   External URL: https://ca.test:8443", "INFO   TLS: enabled",
         "INFO   Domain policy: allow-list active (2 patterns, source: /etc/drelm/domain-policy.toml + CLI flags)",
         "INFO     allow: localhost", "INFO     allow: **.test",
         "INFO   Domain policy: deny-list active (1 patterns, source: /etc/drelm/domain-policy.toml + CLI flags)",
         "INFO     deny:  bad.test"},
        kEndpointLines,
        {"INFO   Admin auth: Bearer token (enabled)", "INFO   Admin auth: HTTP Basic Auth (enabled)", "INFO "},
    });
    EXPECT_THAT(messages_of(log, kTarget), ElementsAreArray(expected));
}

TEST(StartupBanner, OnlyDenyPatternsWarnFirstAndASourcelessListSaysNone) {
    AcmeServerConfig config;
    config.external_url = "https://ca.test";
    config.denied_domains = std::vector<std::string>{"*.bad.test", "evil.test"};
    config.admin_credentials = http::AdminCredentials{"admin", "hash"};
    LogCapture log;
    log_startup_banner(config, true);
    const auto lines = messages_of(log, kTarget);
    ASSERT_GE(lines.size(), 10u);
    const std::vector<std::string> policy(lines.begin() + 4, lines.begin() + 10);
    EXPECT_THAT(policy, ElementsAreArray(concat({
                            kDenyByDefault,
                            {"INFO   Domain policy: deny-list active (2 patterns, source: none)",
                             "INFO     deny:  *.bad.test", "INFO     deny:  evil.test"},
                        })));
    EXPECT_EQ(lines[lines.size() - 2], "INFO   Admin auth: HTTP Basic Auth (enabled)");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO   Admin auth: Bearer token (enabled)"), 0);
}

TEST(StartupBanner, EndpointTextBracketsIpv6Addresses) {
    EXPECT_EQ(endpoint_text({asio::ip::make_address("0.0.0.0"), 8080}), "0.0.0.0:8080");
    EXPECT_EQ(endpoint_text({asio::ip::make_address("::"), 443}), "[::]:443");
    EXPECT_EQ(endpoint_text({asio::ip::make_address("fe80::1%lo"), 80}), "[fe80::1%lo]:80");
}

}  // namespace
}  // namespace drelm::acme::server
