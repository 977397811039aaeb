// The challenge dispatcher against real responders: pebble-challtestsrv serves the HTTP-01 file
// on port 80, the TLS-ALPN-01 certificate on port 443 and the DNS answers, in a network
// namespace of this test's own.

#include <utility>  // before any Asio header

#include "acme/engine/validation/challenge_validation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "acme/engine/challenge.hpp"
#include "acme/engine/validation/dns01.hpp"
#include "acme/engine/validation/testing/challenge_test_server.hpp"
#include "acme/engine/validation/testing/dns_test_support.hpp"

namespace drelm::acme::engine::validation {
namespace {

using testing::ChallengeTestServer;
using testing::run_on_threads;

const std::string kName = "www.dispatch.test";
const std::string kThumbprint = "nP1qzpXGymHBrUEepNY9HCsQk7K8KhOypzEt62jcerQ";
const std::string kToken = "dispatchTokenAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

bool validate(ChallengeType type, const std::string& thumbprint, const std::optional<std::string>& dns_server) {
    Challenge challenge;
    challenge.type = type;
    challenge.token = kToken;
    const ChallengeValidator validator = make_challenge_validator();
    return run_on_threads(validator(challenge, thumbprint, kName, dns_server));
}

class ChallengeDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("DRELM_NETNS"), "1") << "runs only in a network namespace of its own";
        // The system resolver (TLS-ALPN-01) finds the name in the namespace's own hosts file.
        std::ofstream("/etc/hosts", std::ios::trunc) << "127.0.0.1\tlocalhost\n127.0.0.1\t" << kName << "\n";
        const std::string authorization = key_authorization(kToken, kThumbprint);
        server_.add_http01(kToken, authorization);
        server_.add_tlsalpn01(kName, authorization);
        server_.set_txt("_acme-challenge." + kName, dns01_expected_value(authorization));
    }

    ChallengeTestServer server_{{.http01 = true, .http01_port = 80, .tlsalpn01 = true, .tlsalpn01_port = 443}};
};

TEST_F(ChallengeDispatchTest, EachTypeIsJudgedByItsOwnMethodWithTheKeyAuthorizationOfTokenAndThumbprint) {
    struct Case {
        ChallengeType type;
        std::string thumbprint;
        bool proven;
    };
    const std::string other = "AAAAzpXGymHBrUEepNY9HCsQk7K8KhOypzEt62jcerQ";
    for (const Case& c : {Case{ChallengeType::Http01, kThumbprint, true}, Case{ChallengeType::Http01, other, false},
                          Case{ChallengeType::Dns01, kThumbprint, true}, Case{ChallengeType::Dns01, other, false},
                          Case{ChallengeType::TlsAlpn01, kThumbprint, true},
                          Case{ChallengeType::TlsAlpn01, other, false}}) {
        EXPECT_EQ(validate(c.type, c.thumbprint, server_.dns_server()), c.proven)
            << to_string(c.type) << " with thumbprint " << c.thumbprint;
    }
}

TEST_F(ChallengeDispatchTest, HttpAndDnsResolveThroughTheSettingAndTlsAlpnThroughTheSystem) {
    // The configured name server sends the name to an address where nothing listens; the hosts
    // file still sends it to the responders.
    server_.add_a(kName, {"127.0.0.9"});
    EXPECT_FALSE(validate(ChallengeType::Http01, kThumbprint, server_.dns_server()));
    EXPECT_TRUE(validate(ChallengeType::TlsAlpn01, kThumbprint, server_.dns_server()));
    EXPECT_TRUE(validate(ChallengeType::Dns01, kThumbprint, server_.dns_server()));
    // A setting the resolver refuses fails the two methods that use it, and only them.
    EXPECT_FALSE(validate(ChallengeType::Dns01, kThumbprint, "192.0.2.1"));
    EXPECT_FALSE(validate(ChallengeType::Http01, kThumbprint, "192.0.2.1"));
    EXPECT_TRUE(validate(ChallengeType::TlsAlpn01, kThumbprint, "192.0.2.1"));
}

}  // namespace
}  // namespace drelm::acme::engine::validation
