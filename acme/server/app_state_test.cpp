#include "acme/server/app_state.hpp"

#include <gtest/gtest.h>

namespace drelm::acme::server {
namespace {

TEST(AcmeServerConfig, ACloneHoldsItsOwnCopyOfEverySecret) {
    AcmeServerConfig config;
    config.external_url = "https://ca.test:8443";
    config.tls_key_pem = base::SecretString("-----BEGIN PRIVATE KEY-----");
    config.admin_token = base::SecretString("digest");
    config.lockbox_passphrase = base::SecretString("passphrase");
    config.caa_identities = std::vector<std::string>{"ca.test"};
    AcmeServerConfig copy = config.clone();
    config.tls_key_pem->wipe();
    config.admin_token->wipe();
    config.lockbox_passphrase->wipe();
    EXPECT_EQ(copy.external_url, "https://ca.test:8443");
    EXPECT_EQ(copy.tls_key_pem->view(), "-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(copy.admin_token->view(), "digest");
    EXPECT_EQ(copy.lockbox_passphrase->view(), "passphrase");
    EXPECT_EQ(copy.caa_identities, std::vector<std::string>{"ca.test"});
    EXPECT_EQ(copy.bind_addr.port(), 8080);
}

}  // namespace
}  // namespace drelm::acme::server
