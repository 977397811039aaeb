// The Windows signer end to end: the real bridge program and pywinrm against the WinRM stand-in
// of tests/e2e with its AD CS host (adcs_emulator.py), over TLS under a test CA made with openssl.
#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/signer/testing/adcs_host_child.hpp"
#include "acme/signer/testing/openssl_ca.hpp"
#include "acme/signer/windows_ca_signer.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/quiet_child.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/text_file.hpp"
#include "common/lockbox.hpp"

namespace drelm::acme::signer {
namespace {

namespace asio = boost::asio;
using base::testing::run_command;
using base::testing::ScopedEnv;
using base::testing::ScratchDir;
using namespace std::chrono_literals;

using testing::AdcsHostChild;
using testing::BridgePki;
using testing::kPython;

// The certificate in a PEM text, whatever its line lengths.
std::string pem_content(std::string pem) {
    // Only '\n' is dropped; a '\r' or a different header would still make two texts unequal.
    pem.erase(std::remove(pem.begin(), pem.end(), '\n'), pem.end());
    return pem;
}

// Drives one coroutine to its end on a private io_context. The lambda captures locals by
// reference, which holds because context.run() returns only when the work is done, before they go
// out of scope.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context context;
    // An optional, so that T needs no default constructor; base::Result values are put in place
    // when the coroutine finishes.
    std::optional<T> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    context.run();
    return std::move(*out);
}

class WindowsCaBridgeTest : public ::testing::Test {
protected:
    // One set of TLS keys serves the whole suite, since making it takes several openssl runs. The
    // constructor records a failed run instead of reporting it, so SetUp has to ask ok().
    static void SetUpTestSuite() { pki_ = new BridgePki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, so a machine without pywinrm
        // skips these tests instead of failing them.
        if (!run_command(std::string(kPython) + " -c 'import winrm'").ok())
            GTEST_SKIP() << "no pywinrm for /usr/bin/python3";
        ASSERT_TRUE(pki_->ok());
    }

    nlohmann::json settings(std::uint16_t port) const {
        return {{"hostname", "localhost"}, {"port", port},          {"username", "CORP\\svc"},
                {"ca_name", "Corp Issuing CA"}, {"ca_cert_path", pki_->path("ca.pem")}, {"timeout_secs", 20}};
    }
    // Without a passphrase there is no lockbox to fall back on, so a password login then needs
    // DRELM_WINDOWS_CA_PASSWORD set before the call.
    std::shared_ptr<ExternalSigner> build(const nlohmann::json& windows_ca, const base::SecretString* passphrase = nullptr) {
        return build_windows_signer(windows_ca, state_.path(), passphrase);
    }
    std::string request(const std::string& name = "www") const { return requests_.request(name, "www.example", "DNS:www.example"); }

    // The first python3 on PATH may lack pywinrm; Debian's has it.
    ScopedEnv path_{"PATH", "/usr/bin:/bin"};
    // The state directory of the signer; the lockbox test puts its keystore.db here.
    ScratchDir state_{"drelm-wincas-state"};
    testing::OpensslCa requests_;  // makes the requests; the host's own CA signs them
    state::testing::LogCapture logs_;
    static inline BridgePki* pki_ = nullptr;
};

TEST_F(WindowsCaBridgeTest, SignsWithThePasswordFromTheEnvironmentAndChecksHealth) {
    AdcsHostChild host(*pki_, {"--user", "svc", "--password", "pass word"});
    ASSERT_NE(host.port(), 0);
    ScopedEnv password("DRELM_WINDOWS_CA_PASSWORD", "pass word");
    auto signer = build(settings(host.port()));
    ASSERT_TRUE(signer);
    // Building the signer takes the password out of the environment. That is why each further
    // build below sets the variable again in a scope of its own.
    EXPECT_EQ(std::getenv("DRELM_WINDOWS_CA_PASSWORD"), nullptr);

    auto healthy = run(signer->health_check());
    ASSERT_TRUE(healthy) << healthy.error().to_string();
    const std::string ca = signer->ca_certificate_pem();
    EXPECT_EQ(pem_content(ca), pem_content(host.ca_pem()));

    // The CA found by its thumbprint (as openssl prints it, with colons), and not found by another.
    const auto fingerprint = run_command("openssl x509 -noout -fingerprint -sha1 -in " + host.dir() + "/ca.pem");
    ASSERT_TRUE(fingerprint.ok());
    nlohmann::json by_thumbprint = settings(host.port());
    // openssl prints a label, '=' and then colon-separated hex pairs. The text after '=' goes in
    // as it is, because Thumbprint::parse drops the colons and any trailing newline.
    by_thumbprint["ca_thumbprint"] = fingerprint.output.substr(fingerprint.output.find('=') + 1);
    {
        ScopedEnv again("DRELM_WINDOWS_CA_PASSWORD", "pass word");
        auto found = build(by_thumbprint);
        ASSERT_TRUE(found);
        EXPECT_TRUE(run(found->health_check()));
    }
    // Forty hex digits satisfy Thumbprint::parse, so the signer is still built and the failure
    // shows up only when the CA is looked up.
    by_thumbprint["ca_thumbprint"] = std::string(40, 'A');
    {
        ScopedEnv again("DRELM_WINDOWS_CA_PASSWORD", "pass word");
        auto missing = build(by_thumbprint);
        ASSERT_TRUE(missing);
        auto not_found = run(missing->health_check());
        ASSERT_FALSE(not_found);
        EXPECT_EQ(not_found.error().to_string(), "Connection to CA failed: Failed to get CA cert: Command execution failed");
    }

    const std::string csr = request();
    // The host can hand over the issued certificate as PEM or as DER; the signer has to return PEM
    // for both, as openssl verify then reads it.
    for (const char* form : {"pem", "der"}) {
        host.control({{"file_form", form}});
        auto issued = run(signer->sign(csr, {}));
        ASSERT_TRUE(issued) << form << ": " << issued.error().to_string();
        EXPECT_EQ(issued->chain_pem, ca);
        // An independent verifier agrees the certificate chains to the host's CA.
        ScratchDir check{"drelm-wincas-verify"};
        base::testing::write_text(check.path() / "ca.pem", ca + "\n");
        base::testing::write_text(check.path() / "leaf.pem", issued->certificate_pem + "\n");
        EXPECT_TRUE(run_command(fmt::format("openssl verify -CAfile {0}/ca.pem {0}/leaf.pem", check.path().string())).ok());
    }
}

TEST_F(WindowsCaBridgeTest, ThePasswordFromTheLockboxAndAPendingRequestResubmitted) {
    AdcsHostChild host(*pki_, {"--user", "svc", "--password", "from lockbox"});
    ASSERT_NE(host.port(), 0);
    // The environment is asked before the lockbox, so a value inherited from the shell would be
    // used in place of the stored password.
    ScopedEnv no_password("DRELM_WINDOWS_CA_PASSWORD", nullptr);
    const base::SecretString passphrase(std::string_view("lockbox passphrase"));
    {
        // The file name and directory are those password_from_lockbox looks for. The block ends
        // before the signer is built, so this handle is gone when the same file is opened again.
        auto lockbox = common::Lockbox::open(state_.path() / "keystore.db", passphrase.view());
        ASSERT_TRUE(lockbox);
        ASSERT_TRUE(lockbox->store_key(common::kLockboxWindowsCaPassword, base::as_bytes(std::string_view("from lockbox")),
                                       std::nullopt, std::nullopt));
    }
    // With auto_approve left at its default the signer has to get a request through that the CA
    // first holds as pending.
    host.control({{"pending", true}});
    auto signer = build(settings(host.port()), &passphrase);
    ASSERT_TRUE(signer);
    auto issued = run(signer->sign(request(), {}));
    ASSERT_TRUE(issued) << issued.error().to_string();

    // Without auto-approval the request stays pending and nothing is issued.
    nlohmann::json manual = settings(host.port());
    manual["auto_approve"] = false;
    // No password has to be set again here: reading the lockbox leaves the stored key in place,
    // unlike the environment variable.
    auto holding = build(manual, &passphrase);
    ASSERT_TRUE(holding);
    auto pending = run(holding->sign(request(), {}));
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().to_string(),
              "Connection to CA failed: Certificate retrieval failed: Command execution failed");
}

TEST_F(WindowsCaBridgeTest, WrongPasswordCertificateLoginAndTimeOut) {
    AdcsHostChild host(*pki_, {"--user", "svc", "--password", "right"});
    ASSERT_NE(host.port(), 0);
    {
        ScopedEnv password("DRELM_WINDOWS_CA_PASSWORD", "wrong");
        auto signer = build(settings(host.port()));
        ASSERT_TRUE(signer);
        auto refused = run(signer->health_check());
        ASSERT_FALSE(refused);
        // A refused login shows up as ConnectionFailed with the reason in the message, not as the
        // kind AuthenticationFailed.
        EXPECT_EQ(refused.error().to_string(), "Connection to CA failed: WinRM connection test failed: Authentication failed");
    }
    {
        ScopedEnv password("DRELM_WINDOWS_CA_PASSWORD", "right");
        nlohmann::json quick = settings(host.port());
        // Two seconds instead of 20, so the silent host does not hold up the test for long.
        quick["timeout_secs"] = 2;
        auto signer = build(quick);
        ASSERT_TRUE(signer);
        // The host falls silent only after the signer is built. The expected text names the fetch
        // of the CA certificate, so sign() times out there, before any request is submitted.
        host.control({{"silent", true}});
        auto timed_out = run(signer->sign(request(), {}));
        ASSERT_FALSE(timed_out);
        EXPECT_EQ(timed_out.error().to_string(), "Connection to CA failed: Failed to get CA cert: Timeout waiting for response");
        host.control(nlohmann::json::object());
    }

    // A second host that knows no user or password and asks for a client certificate from the test
    // CA.
    AdcsHostChild by_certificate(*pki_, {"--client-ca", pki_->path("ca.pem")});
    ASSERT_NE(by_certificate.port(), 0);
    nlohmann::json login = settings(by_certificate.port());
    // With both paths set the settings are accepted before any password source is consulted. The
    // scoped variables above are gone by now, so a fallback to a password could not succeed.
    login["client_cert_path"] = pki_->path("client.pem");
    login["client_key_path"] = pki_->path("client.key");
    auto signer = build(login);
    ASSERT_TRUE(signer);
    auto issued = run(signer->sign(request(), {}));
    EXPECT_TRUE(issued) << issued.error().to_string();
}

TEST_F(WindowsCaBridgeTest, CertificatesThatDoNotAnswerTheRequestAreRefused) {
    AdcsHostChild host(*pki_, {"--user", "svc", "--password", "pw"});
    ASSERT_NE(host.port(), 0);
    ScopedEnv password("DRELM_WINDOWS_CA_PASSWORD", "pw");
    // One signer serves both cases, so the password is taken from the environment once.
    auto signer = build(settings(host.port()));
    ASSERT_TRUE(signer);
    // The left text tells the host how to spoil the certificate; the right one is the reason the
    // comparison with the request must give.
    const std::pair<const char*, const char*> cases[] = {
        {"other_key", "its public key is not the one in the request"},
        {"extra_san", "its subjectAltName dNSName \"extra.example\" is not in the request"},
    };
    for (const auto& [issue, reason] : cases) {
        host.control({{"issue", issue}});
        auto refused = run(signer->sign(request(), {}));
        ASSERT_FALSE(refused) << issue;
        EXPECT_EQ(refused.error().to_string(),
                  std::string("Internal error: Returned certificate does not match the request: ") + reason);
    }
}

// Starts five signings at once with a limit of two and asks the host afterwards how many shells it
// saw open together.
TEST_F(WindowsCaBridgeTest, NoMoreShellsThanTheLimitAreOpenAtOnce) {
    AdcsHostChild host(*pki_, {"--user", "svc", "--password", "pw"});
    ASSERT_NE(host.port(), 0);
    ScopedEnv password("DRELM_WINDOWS_CA_PASSWORD", "pw");
    nlohmann::json limited = settings(host.port());
    limited["max_concurrent_requests"] = 2;
    auto signer = build(limited);
    ASSERT_TRUE(signer);
    const std::string csr = request();
    asio::io_context context;
    // A plain int is enough: one thread runs the context, so the coroutines take turns and never
    // add at the same moment.
    int succeeded = 0;
    for (int i = 0; i < 5; ++i)
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto issued = co_await signer->sign(csr, {});
                if (issued) ++succeeded;
                else ADD_FAILURE() << issued.error().to_string();
            },
            asio::detached);
    // Returns when all five coroutines have ended. They refer to signer, csr and succeeded, which
    // therefore have to outlive this call.
    context.run();
    EXPECT_EQ(succeeded, 5);
    EXPECT_LE(host.most_open_shells(), 2);
    // At least one shell shows that the host counted at all; without this a statistic stuck at 0
    // would satisfy the limit above.
    EXPECT_GE(host.most_open_shells(), 1);
}

}  // namespace
}  // namespace drelm::acme::signer
