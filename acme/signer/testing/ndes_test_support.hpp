#pragma once
// Test-only: running a coroutine to its end on an io_context of its own, and the Python NDES
// stand-in (tests/e2e/ndes_standin.py) as a child process on a loopback port.

#include <utility>  // before any Asio header

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/testing/loopback_port.hpp"
#include "base/testing/quiet_child.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::signer::testing {

template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                          boost::asio::detached);
    io.run();
    return std::move(*out);
}

// The stand-in in one mode (see the script), until the object goes.
class NdesStandin {
public:
    explicit NdesStandin(std::string mode = "success", bool tls = false)
        : tls_(tls), port_(base::testing::free_loopback_port()) {
        using namespace std::chrono_literals;
        std::vector<std::string> args = {"/usr/bin/python3", std::string(DRELM_SOURCE_DIR) + "/tests/e2e/ndes_standin.py",
                                         "--dir", dir_.path().string(), "--port", std::to_string(port_), "--mode", mode};
        if (tls) args.push_back("--tls");
        pid_ = base::testing::spawn_quietly(std::move(args));
        for (int i = 0; i < 1000 && !std::filesystem::exists(dir_.path() / "ready"); ++i) std::this_thread::sleep_for(10ms);
        if (!std::filesystem::exists(dir_.path() / "ready")) throw std::runtime_error("the NDES stand-in did not start");
    }
    ~NdesStandin() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    NdesStandin(const NdesStandin&) = delete;
    NdesStandin& operator=(const NdesStandin&) = delete;

    std::string url() const {
        return std::string(tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) +
               "/certsrv/mscep/mscep.dll";
    }
    std::string ca_path() const { return (dir_.path() / "ca.pem").string(); }
    std::string ca_pem() const { return dir_.read_text("ca.pem"); }
    // Each PKIOperation the stand-in read: type, tid, nonce (hex), cipher, digest.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_.path() / "requests.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    const base::testing::ScratchDir& dir() const { return dir_; }

private:
    base::testing::ScratchDir dir_{"drelm-ndes-standin"};
    bool tls_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

}  // namespace drelm::acme::signer::testing
