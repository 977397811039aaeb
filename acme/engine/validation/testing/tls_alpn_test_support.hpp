#pragma once
// Test-only: what TLS-ALPN-01 tests hold the verifier and the validation against: validation
// certificates made by the openssl command line the way ACME clients make them, `openssl
// s_server` as the responder, and the engine's log events on the validation's target.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "acme/engine/validation/testing/challenge_test_server.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/encoding.hpp"
#include "base/testing/loopback_port.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/cert/certificate.hpp"

extern char** environ;

namespace drelm::acme::engine::validation::testing {

inline constexpr std::string_view kTestKeyAuthorization =
    "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.9jg46WB3rR_AHD-EBXdN7cBkH1WOu0tA3M9fm21mqTI";
inline constexpr std::string_view kProcessingTarget = "drelm_acme::server::processing";

inline std::string digest_hex(std::string_view key_authorization) {
    return base::hex_encode(core::cert::sha256(base::as_bytes(key_authorization)));
}

// "aa:bb:..." as openssl's DER: extension syntax wants it.
inline std::string colon_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (!out.empty()) out.push_back(':');
        out.append(hex.substr(i, 2));
    }
    return out;
}

// The acmeIdentifier extension as `openssl req -addext` takes it, over the DER value given in hex.
inline std::string acme_identifier(std::string_view value_hex, bool critical = true) {
    return fmt::format("-addext {}",
                       base::testing::shell_quote(fmt::format("1.3.6.1.5.5.7.1.31={}DER:{}",
                                                              critical ? "critical," : "", colon_hex(value_hex))));
}
// The extension RFC 8737 describes: an OCTET STRING of the digest of the key authorization.
inline std::string good_identifier(std::string_view key_authorization = kTestKeyAuthorization) {
    return acme_identifier("0420" + digest_hex(key_authorization));
}
inline std::string san(std::string_view names) {
    return "-addext " + base::testing::shell_quote("subjectAltName=" + std::string(names));
}

// Validation certificates made by the openssl command line, the way ACME clients make them:
// self-signed, one key per kind shared by the tests.
class ValidationCertificates {
public:
    ValidationCertificates() {
        expect_ok("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir_.path("ec.pem"));
        expect_ok("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir_.path("rsa.pem"));
        expect_ok("openssl genpkey -algorithm ED25519 -out " + dir_.path("ed25519.pem"));
    }

    // A certificate for `subject` with the extra `openssl req` arguments; its PEM file is
    // `name`.pem, its key `key`.pem.
    base::Bytes make(const std::string& name, const std::string& extensions, const std::string& subject = "/CN=acme",
                     const std::string& key = "ec") {
        const std::string pem = dir_.path(name + ".pem");
        expect_ok(fmt::format("openssl req -x509 -new -key {} -subj {} -days 7 {} -out {}", dir_.path(key + ".pem"),
                              base::testing::shell_quote(subject), extensions, pem));
        expect_ok(fmt::format("openssl x509 -in {} -outform DER -out {}", pem, dir_.path(name + ".der")));
        return dir_.read(name + ".der");
    }
    std::string path(const std::string& file) const { return dir_.path(file); }

private:
    static void expect_ok(const std::string& command) {
        const auto result = base::testing::run_command(command);
        ASSERT_TRUE(result.ok()) << command << "\n" << result.output;
    }
    base::testing::ScratchDir dir_{"drelm-alpn"};
};

// The events of the validation's target, without time stamps: "WARN message".
inline std::vector<std::string> processing_events(const state::testing::LogCapture& capture) {
    std::vector<std::string> out;
    const std::string marker = fmt::format(" {}: ", kProcessingTarget);
    for (const std::string& line : capture.lines()) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        const auto level_start = line.find_last_of(' ', at - 1) + 1;
        out.push_back(line.substr(level_start, at - level_start) + " " + line.substr(at + marker.size()));
    }
    return out;
}

using base::testing::free_loopback_port;

// `openssl s_server` with the given arguments, stopped when the object goes. It listens on a
// free loopback port of its own, or on `port` of `host` (every address of the network namespace
// when `host` is empty).
class TlsResponder {
public:
    explicit TlsResponder(std::vector<std::string> args) : TlsResponder(std::move(args), "127.0.0.1", free_loopback_port()) {}
    TlsResponder(std::vector<std::string> args, const std::string& host, std::uint16_t port) : port_(port) {
        const std::string accept = host.empty()                         ? std::to_string(port)
                                   : host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                         : fmt::format("{}:{}", host, port);
        const std::string probe_host = host.empty() ? "127.0.0.1" : host;
        args.insert(args.begin(), {"openssl", "s_server", "-quiet", "-accept", accept});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 100 && pid_ > 0 && !accepts_connection(probe_host, port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~TlsResponder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TlsResponder(const TlsResponder&) = delete;
    TlsResponder& operator=(const TlsResponder&) = delete;

    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

}  // namespace drelm::acme::engine::validation::testing
