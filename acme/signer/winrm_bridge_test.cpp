// The real bridge program and the real pywinrm against the WinRM stand-in of tests/e2e, over TLS
// under a test CA made here with openssl.
#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "acme/signer/bridge_process.hpp"
#include "acme/signer/winrm_client.hpp"
#include "base/testing/quiet_child.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/text_file.hpp"

namespace drelm::acme::signer {
namespace {

namespace asio = boost::asio;
using base::testing::run_command;
using base::testing::ScopedEnv;
using base::testing::ScratchDir;
using Kind = WinRmError::Kind;
using RunResult = base::Result<std::string, WinRmError>;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// Drives the coroutine on a private io_context. `context.run()` returns once no work is left, so
// `out` is filled by then, and capturing the locals by reference is sound because they outlive the
// run. The optional starts empty because the result exists only after the coroutine has finished.
RunResult run_script(const WinRmClient& client, const std::string& script) {
    asio::io_context context;
    std::optional<RunResult> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await client.run_powershell(script)); },
                   asio::detached);
    context.run();
    return std::move(*out);
}

// A test CA, a server certificate for localhost, one for another name, and a client certificate.
class TestPki {
public:
    TestPki() {
        const std::string d = dir_.path().string();
        // Doubled braces are fmt's escape for a single one; `{0}` is the scratch directory.
        // `issue` takes a file stem, a common name and one extension line, so `issue server
        // localhost ...` leaves server.key and server.pem signed by ca.pem. The stranger
        // certificate signs itself and so does not chain to ca.pem. With `set -e` the first
        // failing openssl ends the script, and SetUp then fails on `ok()`.
        const std::string script = fmt::format(
            "set -e; cd '{0}'\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test WinRM CA'\n"
            "issue() {{ openssl req -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj \"/CN=$2\";\n"
            "  printf '%s\\n' \"$3\" > $1.ext;\n"
            "  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $1.pem -days 2 -extfile $1.ext; }}\n"
            "issue server localhost 'subjectAltName=DNS:localhost'\n"
            "issue other other.example 'subjectAltName=DNS:other.example'\n"
            "issue client svc 'extendedKeyUsage=clientAuth'\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.pem -days 2 -subj '/CN=Stranger'\n",
            d);
        ok_ = run_command("sh -c " + base::testing::shell_quote(script)).ok();
    }
    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return dir_.path(name); }

private:
    ScratchDir dir_{"drelm-winrm-pki"};
    bool ok_ = false;
};

// The stand-in as a child process on a free port of 127.0.0.1.
class Standin {
public:
    Standin(const TestPki& pki, const std::string& cert, std::vector<std::string> login) {
        const std::string port_file = dir_.path("port");
        std::vector<std::string> args = {kPython, std::string(DRELM_SOURCE_DIR) + "/tests/e2e/winrm_standin.py",
                                         "--cert", pki.path(cert + ".pem"), "--key", pki.path(cert + ".key"),
                                         "--port-file", port_file};
        args.insert(args.end(), login.begin(), login.end());
        pid_ = base::testing::spawn_quietly(std::move(args));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The child reports its port by writing this file, so its appearance means the port is
        // known. If the child never writes it, the loop gives up after 10 s, the text is empty and
        // `port_` becomes 0, which each test asserts against before it goes on.
        while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        const std::string text = base::testing::read_text(port_file);
        port_ = text.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(text));
    }
    ~Standin() {
        // The guard matters: `kill` with a pid of -1 would signal every process this user may
        // signal. Waiting after the SIGKILL leaves no zombie, and it happens before `dir_` is
        // removed, since members are destroyed after this body.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    ScratchDir dir_{"drelm-winrm-standin"};
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Googletest builds a new fixture object for each test, so `path_` and `probe_` are fresh every
// time, while the static `pki_` lives from the first test of the suite to the last.
class WinRmBridgeTest : public ::testing::Test {
protected:
    // The keys take a while to make: one set serves every test.
    static void SetUpTestSuite() { pki_ = new TestPki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        // Skipping here returns from SetUp and keeps the test body from running, so a machine
        // without pywinrm reports skips and not failures. A failed assertion on the next line also
        // stops the body.
        if (!run_command(std::string(kPython) + " -c 'import winrm'").ok()) GTEST_SKIP() << "no pywinrm for /usr/bin/python3";
        ASSERT_TRUE(pki_->ok());
    }

    WinRmClient ntlm_client(std::uint16_t port, const std::string& password,
                            std::optional<std::string> ca, const std::string& host = "localhost") {
        return WinRmClient(
            WinRmConfig::create(host, port, true, "CORP\\svc", base::SecretString(password), std::move(ca)).value(),
            probe_);
    }

    // The first python3 on PATH may lack pywinrm; Debian's has it.
    ScopedEnv path_{"PATH", "/usr/bin:/bin"};
    // One probe per test and not the process-wide one: an interpreter name cached there could have
    // been found under a different PATH. Clients made within one test share it, so the interpreter
    // is looked up once for them.
    std::shared_ptr<InterpreterProbe> probe_ = std::make_shared<InterpreterProbe>();
    static inline TestPki* pki_ = nullptr;
};

TEST_F(WinRmBridgeTest, PasswordLoginRunsScriptsAndReportsTheirFailures) {
    Standin standin(*pki_, "server", {"--user", "svc", "--password", "pass word"});
    ASSERT_NE(standin.port(), 0);
    const WinRmClient client = ntlm_client(standin.port(), "pass word", pki_->path("ca.pem"));

    const RunResult hello = run_script(client, "Write-Output 'WinRM OK: winca'");
    ASSERT_TRUE(hello.has_value()) << hello.error().to_string();
    EXPECT_EQ(hello.value(), "WinRM OK: winca\r\n");

    // The error stream comes back as CLIXML, which pywinrm's own run_ps cannot read on Python 3.
    const RunResult failed = run_script(client, "Write-Error 'no such template'");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), Kind::CommandFailed);

    // The largest script the Windows command line takes goes through; one more is refused here.
    const RunResult largest = run_script(client, "Write-Output 'big' #" + std::string(12277 - 20, 'a'));
    ASSERT_TRUE(largest.has_value()) << largest.error().to_string();
    EXPECT_EQ(largest.value(), "big\r\n");
    // 12278 bytes are far below kMaxScriptBytes, so `validate_script` passes this script and
    // `check_command_line` is what refuses it, before any child is started.
    const RunResult too_large = run_script(client, std::string(12278, 'a'));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().kind(), Kind::ScriptValidation);
}

TEST_F(WinRmBridgeTest, RefusedLoginsAndUntrustedServersFail) {
    Standin standin(*pki_, "server", {"--user", "svc", "--password", "right"});
    Standin other_name(*pki_, "other", {"--user", "svc", "--password", "right"});
    ASSERT_NE(standin.port(), 0);
    ASSERT_NE(other_name.port(), 0);
    struct Case {
        const char* name;
        WinRmClient client;
        Kind kind;
        std::string detail_part;
    };
    // The cases are pushed one by one because a Case holds a move-only WinRmClient, and a braced
    // list would have to copy its elements.
    std::vector<Case> cases;
    // An empty `detail_part` is found at position 0 of any text, so for the two refused logins
    // only the kind is checked.
    cases.push_back({"wrong password", ntlm_client(standin.port(), "wrong", pki_->path("ca.pem")),
                     Kind::AuthenticationFailed, ""});
    // The bridge gets "righ", a line feed, "t" and a closing line feed, and reads one line: the
    // login is tried with "righ" and refused.
    cases.push_back({"password with a line feed is cut there",
                     ntlm_client(standin.port(), "righ\nt", pki_->path("ca.pem")), Kind::AuthenticationFailed, ""});
    // Without a CA file the system roots apply, and the test CA is not among them. TLS fails
    // before any login, so the text names no 401 and the kind stays SubprocessFailed with the
    // reason in its detail.
    cases.push_back({"server certificate under an unknown CA", ntlm_client(standin.port(), "right", std::nullopt),
                     Kind::SubprocessFailed, "CERTIFICATE_VERIFY_FAILED"});
    // The chain is good here, as ca.pem signed this certificate too; what fails is the name,
    // because the client connects to "localhost" and is shown other.example.
    cases.push_back({"server certificate for another name", ntlm_client(other_name.port(), "right", pki_->path("ca.pem")),
                     Kind::SubprocessFailed, "doesn't match 'other.example'"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run_script(c.client, "Write-Output 'x'");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().to_string();
        EXPECT_NE(result.error().to_string().find(c.detail_part), std::string::npos) << result.error().to_string();
    }
}

TEST_F(WinRmBridgeTest, ClientCertificateLoginNeedsACertificateTheHostTrusts) {
    Standin standin(*pki_, "server", {"--client-ca", pki_->path("ca.pem")});
    ASSERT_NE(standin.port(), 0);
    const auto client_for = [&](const std::string& name) {
        return WinRmClient(WinRmConfig::with_certificate("localhost", standin.port(), pki_->path(name + ".pem"),
                                                         pki_->path(name + ".key"), pki_->path("ca.pem")),
                           probe_);
    };
    const RunResult admitted = run_script(client_for("client"), "Write-Output 'by certificate'");
    ASSERT_TRUE(admitted.has_value()) << admitted.error().to_string();
    EXPECT_EQ(admitted.value(), "by certificate\r\n");

    const RunResult stranger = run_script(client_for("stranger"), "Write-Output 'x'");
    ASSERT_FALSE(stranger.has_value());
    EXPECT_EQ(stranger.error().kind(), Kind::SubprocessFailed);
}

TEST_F(WinRmBridgeTest, ASilentScriptTimesOutAndTheRetryingBridgeIsEnded) {
    Standin standin(*pki_, "server", {"--user", "svc", "--password", "right"});
    ASSERT_NE(standin.port(), 0);
    WinRmClient client = ntlm_client(standin.port(), "right", pki_->path("ca.pem"));
    // Replaces the default of 60 s; the script sleeps for an hour, so only the time-out can end
    // this run.
    client.set_timeout_secs(2);
    const RunResult result = run_script(client, "Start-Sleep -Seconds 3600");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::Timeout);
    // pywinrm retries a silent Receive forever; the bridge honours SIGTERM and is reaped.
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    while (children_awaiting_reaper() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(children_awaiting_reaper(), 0u);
}

}  // namespace
}  // namespace drelm::acme::signer
