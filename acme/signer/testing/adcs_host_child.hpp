#pragma once
// Test-only: the WinRM stand-in of tests/e2e with its AD CS host (adcs_emulator.py) as a child
// process on 127.0.0.1, and the TLS keys it and its clients use, made with openssl. For the
// Windows signer's end-to-end tests and its load driver.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testing/quiet_child.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/text_file.hpp"

namespace drelm::acme::signer::testing {

// Debian's interpreter, which has pywinrm (the first python3 on PATH may not).
inline constexpr const char* kPython = "/usr/bin/python3";
// The CA the host serves, as certreq's -config names it.
inline constexpr const char* kConfigString = "localhost\\Corp Issuing CA";

// The TLS keys: a test CA, the host's certificate for localhost and a client certificate.
class BridgePki {
public:
    BridgePki() {
        const std::string script = fmt::format(
            "set -e; cd '{0}'\n"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj '/CN=Test WinRM CA'\n"
            "issue() {{ openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr "
            "-subj \"/CN=$2\"; printf '%s\\n' \"$3\" > $1.ext;\n"
            "  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $1.pem -days 2 -extfile "
            "$1.ext; }}\n"
            "issue server localhost 'subjectAltName=DNS:localhost'\n"
            "issue client svc 'extendedKeyUsage=clientAuth'\n",
            dir_.path().string());
        ok_ = base::testing::run_command("sh -c " + base::testing::shell_quote(script)).ok();
    }
    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return dir_.path(name); }

private:
    base::testing::ScratchDir dir_{"drelm-wincas-pki"};
    bool ok_ = false;
};

// The stand-in with the AD CS host, as a child process on a free port of 127.0.0.1.
class AdcsHostChild {
public:
    AdcsHostChild(const BridgePki& pki, std::vector<std::string> login) {
        std::vector<std::string> args = {kPython, std::string(DRELM_SOURCE_DIR) + "/tests/e2e/adcs_emulator.py",
                                         "--dir", dir_.path().string(), "--cert", pki.path("server.pem"), "--key",
                                         pki.path("server.key"), "--port-file", port_file(), "--config-string",
                                         kConfigString};
        args.insert(args.end(), login.begin(), login.end());
        pid_ = base::testing::spawn_quietly(std::move(args));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(port_file()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string text = std::filesystem::exists(port_file()) ? base::testing::read_text(port_file()) : "";
        port_ = text.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(text));
    }
    ~AdcsHostChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }
    // What the CA does with the next scripts.
    void control(const nlohmann::json& settings) const {
        base::testing::write_text(dir_.path() / "control.json", settings.dump());
    }
    int most_open_shells() const {
        return nlohmann::json::parse(base::testing::read_text(port_file() + ".stats")).at("most_open_shells").get<int>();
    }
    std::string ca_pem() const { return base::testing::read_text(dir_.path() / "ca.pem"); }
    std::string dir() const { return dir_.path().string(); }

private:
    std::string port_file() const { return dir_.path("port"); }
    base::testing::ScratchDir dir_{"drelm-adcs-host"};
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace drelm::acme::signer::testing
