// The NDES signer against an independent SCEP server, Debian's `scepserver` (micromdm scep 2.1),
// which listens on every address: the test binary runs in a network namespace of its own.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>


#include "acme/signer/ndes_signer.hpp"
#include "acme/signer/testing/ndes_test_support.hpp"
#include "base/testing/quiet_child.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::signer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::run;

// Runs a SCEP server with a fresh CA for the lifetime of the object. The constructor returns once
// the server answers, so a test can send requests straight away.
class ScepServer {
public:
    ScepServer() {
        const std::string depot = (dir_.path() / "depot").string();
        // The CA must exist in the depot before the server is started on it. Standard error is
        // merged into the output so that the exception below carries the tool's message.
        const auto made = base::testing::run_command("cd '" + dir_.path().string() + "' && scepserver ca -init -keySize 2048 -depot '" +
                                                     depot + "' 2>&1");
        if (!made.ok()) throw std::runtime_error("scepserver ca -init: " + made.output);
        // `exec` replaces the shell with the server, so `pid_` is the server's own process and the
        // destructor's SIGTERM reaches it directly.
        pid_ = base::testing::spawn_quietly({"bash", "-c", "exec scepserver -depot '" + depot + "' -port 8080 -allowrenew 0 -debug >'" + (dir_.path() / "server.log").string() + "' 2>&1"});
        // Up to 500 tries with 20 ms between them, so at least 10 s before giving up. With -f,
        // curl fails on an HTTP error as well as on a refused connection.
        for (int i = 0; i < 500; ++i) {
            if (base::testing::run_command("curl -sf 'http://127.0.0.1:8080/scep?operation=GetCACaps' >/dev/null").ok()) return;
            std::this_thread::sleep_for(20ms);
        }
        throw std::runtime_error("scepserver did not start");
    }
    ~ScepServer() {
        ::kill(pid_, SIGTERM);
        // Waiting here collects the child and means the server has ended before `dir_`, which
        // holds its log and depot, is destroyed.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::string ca_path() const { return (dir_.path() / "depot" / "ca.pem").string(); }
    const base::testing::ScratchDir& dir() const { return dir_; }

private:
    base::testing::ScratchDir dir_{"drelm-scepserver"};
    pid_t pid_ = -1;
};

TEST(NdesSignerScepServer, HealthCheckAndEnrolmentGiveCertificatesTheCaVerifies) {
    // The server listens on every address at a fixed port, so the test is skipped unless the
    // environment says that it has a namespace to itself.
    if (std::getenv("DRELM_NETNS") == nullptr) GTEST_SKIP() << "needs its own network namespace";
    ScepServer scep;
    NdesConfig config;
    config.url = "http://127.0.0.1:8080/scep";
    auto signer = NdesSigner::create(std::move(config)).value();
    // Must come before ca_certificate_pem(), which is empty until the CA certificate has been
    // fetched.
    auto health = run(signer->health_check());
    ASSERT_TRUE(health) << health.error().to_string();
    scep.dir().write("ca-fetched.pem", signer->ca_certificate_pem() + "\n");
    auto fingerprint = [](const std::string& path) {
        return base::testing::run_command("openssl x509 -noout -fingerprint -sha256 -in '" + path + "'").output;
    };
    // The fingerprint covers the DER, so differences in PEM layout between the two files do not
    // matter.
    EXPECT_EQ(fingerprint((scep.dir().path() / "ca-fetched.pem").string()), fingerprint(scep.ca_path()));

    // Two devices, each with its own subject (scepserver refuses a second request for a subject
    // it issued to) and an RSA key (it answers a request for an EC key with badRequest).
    const std::vector<std::pair<std::string, std::string>> devices = {{"rsa:2048", "device.example"},
                                                                      {"rsa:3072", "other.example"}};
    // Both rounds use the same file names, each overwriting the key, request and certificate of
    // the one before.
    for (const auto& [key, host] : devices) {
        SCOPED_TRACE(key);
        const std::string d = scep.dir().path().string();
        const auto csr = base::testing::run_command("openssl req -new -newkey " + key + " -nodes -keyout '" + d + "/k.pem' -out '" + d +
                                                    "/r.pem' -subj /CN=" + host + " -addext subjectAltName=DNS:" + host + " 2>&1");
        ASSERT_TRUE(csr.ok()) << csr.output;
        auto issued = run(signer->sign(scep.dir().read_text("r.pem"), {host}));
        ASSERT_TRUE(issued) << issued.error().to_string() << "\n" << scep.dir().read_text("server.log");
        // The signer's PEM ends at the END line without a line feed, so one is added for the file.
        scep.dir().write("issued.pem", issued->certificate_pem + "\n");
        const auto verified = base::testing::run_command("openssl verify -CAfile '" + scep.ca_path() + "' '" + d + "/issued.pem' 2>&1");
        EXPECT_TRUE(verified.ok()) << verified.output;
        // Shows that the certificate carries the device's key and not the transient key with which
        // the signer signs its SCEP messages.
        const auto same_key = base::testing::run_command(
            "test \"$(openssl x509 -in '" + d + "/issued.pem' -noout -pubkey)\" = \"$(openssl pkey -in '" + d + "/k.pem' -pubout)\"");
        EXPECT_TRUE(same_key.ok());
    }
}

}  // namespace
}  // namespace drelm::acme::signer
