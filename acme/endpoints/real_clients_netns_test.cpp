// Real ACME clients (certbot, lego, uacme, dehydrated, acme-tiny) run their own flows against the
// ACME resources, publication and monitoring endpoints behind the layers, on the tests' HTTPS
// listener, with the engine, in-memory stores and a real P-256 CA. Every issued chain is checked
// with openssl against the CA's root, its names against the request, and every revoked serial
// against the CRL the server publishes. Challenges are proven without validation, except in one
// run where lego answers HTTP-01 on port 80 and the server's own validator fetches the answer.
// Each test runs in a network namespace of its own (port 80 free, private hosts file and mounts).

#include <utility>  // before any Asio header

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/endpoints/testing/acme_test_routes.hpp"
#include "acme/endpoints/testing/real_client_state.hpp"
#include "acme/engine/validation/challenge_validation.hpp"
#include "acme/engine/validation/testing/challenge_test_server.hpp"
#include "acme/http/testing/https_test_server.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::endpoints {
namespace {

namespace fs = std::filesystem;
using base::testing::run_command;
using base::testing::Stderr;

// A client that runs longer than this is stuck: the test fails instead of hanging.
constexpr int kClientSeconds = 90;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
}
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The last lines of a client's output, enough to see why it failed.
std::string tail(const std::string& output, std::size_t chars = 4000) {
    return output.size() <= chars ? output : "..." + output.substr(output.size() - chars);
}

// The DNS names of a certificate's subjectAltName, as openssl prints them.
std::set<std::string> dns_names(const fs::path& certificate) {
    const auto printed = run_command("openssl x509 -noout -ext subjectAltName -in " + quoted(certificate), Stderr::Discarded);
    std::set<std::string> names;
    std::istringstream in(printed.output);
    std::string word;
    while (in >> word) {
        if (!word.starts_with("DNS:")) continue;
        if (word.ends_with(",")) word.pop_back();
        names.insert(word.substr(4));
    }
    return names;
}

// "serial=0A1B..." of the first certificate in the file, as the hex digits openssl prints.
std::string serial_of(const fs::path& certificate) {
    std::string out = run_command("openssl x509 -noout -serial -in " + quoted(certificate), Stderr::Discarded).output;
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return out.starts_with("serial=") ? out.substr(7) : out;
}

class RealClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ(std::getenv("DRELM_NETNS"), "1") << "runs only in a network namespace of its own";
        std::string pattern = ::testing::TempDir() + "real-clients-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;

        testing::prepare_for_real_clients(state_, dir_, server_.base_url());
        routes_ = testing::acme_test_routes(state_);

        write_text(trust(), server_.certificate_pem());
        write_text(root(), ca().certificate_pem);
        std::ofstream("/etc/hosts", std::ios::trunc) << "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
    }
    void TearDown() override {
        if (system_bundle_mounted_) (void)run_command("umount /etc/ssl/certs/ca-certificates.crt");
        std::error_code ignored;
        if (!HasFailure()) fs::remove_all(dir_, ignored);
    }

    static const core::cert::CaCreated& ca() { return testing::real_client_ca(); }
    std::string directory_url() const { return server_.base_url() + "/directory"; }
    fs::path trust() const { return dir_ / "listener.pem"; }
    fs::path root() const { return dir_ / "root.pem"; }

    // Runs one client command (in `dir_`, with `env` before it); fails the test with its output
    // when it does not exit 0. A client that is not installed fails here too.
    std::string client(const std::string& env, const std::string& command) {
        const std::string program = command.substr(0, command.find(' '));
        EXPECT_TRUE(run_command("command -v " + program, Stderr::Discarded).ok())
            << program << " is not installed (scripts/setup.sh installs it)";
        // Grouped, so that a redirection in `command` leaves the captured standard error alone.
        const auto result = run_command("cd " + quoted(dir_) + " && { env " + env + " timeout " +
                                        std::to_string(kClientSeconds) + " " + command + "; } </dev/null");
        EXPECT_EQ(result.status, 0) << command << "\n" << tail(result.output);
        return result.output;
    }

    // The chain in `chain` (leaf first) verifies against the CA's root for a TLS server, and
    // names exactly `names`.
    void expect_issued(const fs::path& chain, const std::set<std::string>& names) {
        ASSERT_TRUE(fs::exists(chain)) << chain;
        const auto verified = run_command("openssl verify -x509_strict -purpose sslserver -CAfile " + quoted(root()) +
                                          " -untrusted " + quoted(chain) + " " + quoted(chain));
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_EQ(dns_names(chain), names) << read_text(chain);
    }

    // The CRL at /crl/x.crl verifies against the root and lists `serial`, with the reason as
    // openssl prints it when one is given.
    void expect_revoked(const std::string& serial, const std::string& reason = "") {
        const fs::path crl = dir_ / "x.crl";
        const auto fetched = run_command("curl -sS --fail --cacert " + quoted(trust()) + " -o " + quoted(crl) + " " +
                                         server_.base_url() + "/crl/x.crl");
        ASSERT_EQ(fetched.status, 0) << fetched.output;
        const auto printed =
            run_command("openssl crl -inform DER -noout -text -verify -CAfile " + quoted(root()) + " -in " + quoted(crl));
        ASSERT_EQ(printed.status, 0) << printed.output;
        EXPECT_NE(printed.output.find("verify OK"), std::string::npos) << printed.output;
        ASSERT_FALSE(serial.empty());
        const auto entry = printed.output.find("Serial Number: " + serial);
        ASSERT_NE(entry, std::string::npos) << serial << " not in\n" << printed.output;
        if (reason.empty()) return;
        const auto next = printed.output.find("Serial Number: ", entry + 1);
        EXPECT_NE(printed.output.substr(entry, next - entry).find(reason), std::string::npos) << printed.output;
    }

    // The one stored account (clients here make exactly one).
    state::Account only_account() {
        const auto accounts = state_.engine.accounts.value->list();
        EXPECT_EQ(accounts.size(), 1u);
        return accounts.empty() ? state::Account{} : accounts.front();
    }

    // Clients that trust only the system bundle see the listener's certificate there; the mount
    // is private to this namespace and undone at the end of the test.
    void trust_listener_system_wide() {
        const auto mounted = run_command("mount --bind " + quoted(trust()) + " /etc/ssl/certs/ca-certificates.crt");
        ASSERT_EQ(mounted.status, 0) << mounted.output;
        system_bundle_mounted_ = true;
    }

    fs::path dir_;
    EndpointState state_;
    http::Handler routes_;
    // The listener exists before the routes, which need its URL: it calls them through this.
    http::testing::HttpsTestServer server_{[this](http::Request& request) { return routes_(request); }};
    bool system_bundle_mounted_ = false;
};

TEST_F(RealClientTest, CertbotRegistersIssuesUpdatesRevokesAndUnregisters) {
    const std::string env = "REQUESTS_CA_BUNDLE=" + quoted(trust());
    const std::string common = "certbot --non-interactive --config-dir conf --work-dir work --logs-dir logs --server " +
                               directory_url() + " ";

    client(env, common + "register --agree-tos --no-eff-email -m first@example.test");
    EXPECT_EQ(only_account().contact, std::vector<std::string>{"mailto:first@example.test"});

    client(env, common +
                    "certonly --manual --preferred-challenges http --manual-auth-hook true --manual-cleanup-hook true "
                    "--cert-name c -d www.certbot.test -d api.certbot.test");
    const fs::path live = dir_ / "conf" / "live" / "c";
    expect_issued(live / "fullchain.pem", {"www.certbot.test", "api.certbot.test"});

    client(env, common + "update_account --no-eff-email -m second@example.test");
    EXPECT_EQ(only_account().contact, std::vector<std::string>{"mailto:second@example.test"});

    client(env, common + "revoke --cert-path " + quoted(live / "cert.pem") + " --reason keycompromise --no-delete-after-revoke");
    expect_revoked(serial_of(live / "cert.pem"), "Key Compromise");

    client(env, common + "unregister");
    EXPECT_EQ(only_account().status, state::AccountStatus::Deactivated);
}

// lego's External Account Binding run is not possible here: no key is ever put in the store of
// MAC keys, so a binding could only be refused.
TEST_F(RealClientTest, LegoIssuesAndRevokes) {
    const std::string env = "LEGO_CA_CERTIFICATES=" + quoted(trust());
    const std::string common = "lego --accept-tos --email lego@example.test --path store --server " + directory_url() +
                               " --http --http.port 127.0.0.1:80 --domains lego.test ";
    client(env, common + "--domains www.lego.test run");
    const fs::path chain = dir_ / "store" / "certificates" / "lego.test.crt";
    expect_issued(chain, {"lego.test", "www.lego.test"});
    const std::string serial = serial_of(chain);

    // lego revokes the certificate of each name given: the first names the certificate.
    client(env, common + "revoke --reason 1");
    expect_revoked(serial, "Key Compromise");
}

// uacme asks first whether its key has an account (onlyReturnExisting) and takes only a 400
// accountDoesNotExist for "no": this server answers that problem with 404, so `uacme new` stops
// there. The account of uacme's key is then made by python3-acme, and every later uacme command,
// which finds its account the same way (answered 200), runs against it.
TEST_F(RealClientTest, UacmeIssuesRollsItsKeyRevokesAndDeactivates) {
    // uacme trusts only the system bundle.
    trust_listener_system_wide();
    const fs::path hook = dir_ / "accept.sh";
    write_text(hook, "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    const std::string common = "uacme --verbose --confdir conf --acme-url " + directory_url() + " --yes ";

    const auto refused = run_command("cd " + quoted(dir_) + " && timeout 60 " + common + "new uacme@example.test");
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("\"status\": 404"), std::string::npos) << refused.output;
    write_text(dir_ / "register.py",
               "import sys\n"
               "import josepy\n"
               "from acme import client, messages\n"
               "from cryptography.hazmat.primitives import serialization\n"
               "key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)\n"
               "net = client.ClientNetwork(josepy.JWKRSA(key=key), user_agent='register')\n"
               "acme = client.ClientV2(client.ClientV2.get_directory(sys.argv[2], net), net)\n"
               "acme.new_account(messages.NewRegistration.from_data(email=sys.argv[3], terms_of_service_agreed=True))\n");
    client("REQUESTS_CA_BUNDLE=" + quoted(trust()),
           "/usr/bin/python3 register.py conf/private/key.pem " + directory_url() + " uacme@example.test");
    const state::Account created = only_account();
    EXPECT_EQ(created.contact, std::vector<std::string>{"mailto:uacme@example.test"});
    client("", common + "--hook " + quoted(hook) + " issue www.uacme.test api.uacme.test");
    const fs::path chain = dir_ / "conf" / "www.uacme.test" / "cert.pem";
    expect_issued(chain, {"www.uacme.test", "api.uacme.test"});

    client("", common + "newkey");
    const state::Account rolled = only_account();
    EXPECT_EQ(rolled.id, created.id);
    EXPECT_NE(rolled.jwk_thumbprint, created.jwk_thumbprint);

    // Signed by the new key: the server must know it. uacme moves the revoked file aside.
    const std::string serial = serial_of(chain);
    client("", common + "revoke " + quoted(chain));
    expect_revoked(serial);

    client("", common + "deactivate");
    EXPECT_EQ(only_account().status, state::AccountStatus::Deactivated);
}

TEST_F(RealClientTest, DehydratedRegistersAndIssues) {
    fs::create_directories(dir_ / "well-known");
    fs::create_directories(dir_ / "dehydrated");
    write_text(dir_ / "config",
               "CA=" + directory_url() +
                   "\n"
                   "CHALLENGETYPE=http-01\n"
                   "BASEDIR=" + (dir_ / "dehydrated").string() +
                   "\n"
                   "WELLKNOWN=" + (dir_ / "well-known").string() +
                   "\n"
                   "CONTACT_EMAIL=dehydrated@example.test\n"
                   "CURL_OPTS=\"--cacert " + trust().string() + "\"\n");
    const std::string common = "dehydrated --config " + quoted(dir_ / "config") + " ";
    client("", common + "--register --accept-terms");
    client("", common + "--cron --domain www.dehydrated.test --domain api.dehydrated.test");
    expect_issued(dir_ / "dehydrated" / "certs" / "www.dehydrated.test" / "fullchain.pem",
                  {"www.dehydrated.test", "api.dehydrated.test"});
}

TEST_F(RealClientTest, AcmeTinyIssues) {
    fs::create_directories(dir_ / "well-known");
    ASSERT_TRUE(run_command("cd " + quoted(dir_) +
                            " && openssl genrsa -out account.key 2048 && openssl genrsa -out domain.key 2048 && "
                            "openssl req -new -key domain.key -subj /CN=tiny.test "
                            "-addext subjectAltName=DNS:tiny.test,DNS:www.tiny.test -out domain.csr")
                    .ok());
    // acme-tiny prints the chain on standard output and its progress on standard error.
    client("SSL_CERT_FILE=" + quoted(trust()),
           "acme-tiny --account-key account.key --csr domain.csr --acme-dir well-known --disable-check "
           "--contact mailto:tiny@example.test --directory-url " + directory_url() + " >chain.pem");
    expect_issued(dir_ / "chain.pem", {"tiny.test", "www.tiny.test"});
}

// The one run with a real challenge: the server's validator resolves the name through the
// configured name server (pebble-challtestsrv, answering 127.0.0.1) and fetches lego's answer
// from its own responder on port 80.
TEST_F(RealClientTest, LegoProvesHttp01ThroughItsOwnResponderOnPort80) {
    engine::validation::testing::ChallengeTestServer dns;
    state_.engine.settings.auto_validate = false;
    state_.engine.settings.dns_server = dns.dns_server();
    state_.engine.validate_challenge = engine::validation::make_challenge_validator();
    std::ofstream("/etc/hosts", std::ios::trunc) << "127.0.0.1\tlocalhost\n127.0.0.1\thttp01.test\n";

    client("LEGO_CA_CERTIFICATES=" + quoted(trust()),
           "lego --accept-tos --email lego@example.test --path store --server " + directory_url() +
               " --http --http.port 127.0.0.1:80 --domains http01.test run");
    expect_issued(dir_ / "store" / "certificates" / "http01.test.crt", {"http01.test"});
}

}  // namespace
}  // namespace drelm::acme::endpoints
