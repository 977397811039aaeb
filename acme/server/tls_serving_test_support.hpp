#pragma once
// Test-only: TLS material made once by the openssl CLI for the serving tests, and a stand-in for
// the port-80 server in test binaries that have none.

#include <utility>  // before any Asio header

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/server/http_redirect_server.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::server {

namespace testing {
// How often the stand-in below was started.
inline std::atomic<int> redirect_stand_in_starts{0};
inline boost::asio::awaitable<void> redirect_stand_in() {
    ++redirect_stand_in_starts;
    co_return;
}
}  // namespace testing

// Where the test binary links no port-80 server, this one ends at once; a real one, when linked,
// takes its place (this definition is weak, so every test file of a binary may include it).
__attribute__((weak)) boost::asio::awaitable<void> run_http_redirect_server(std::string,
                                                                            std::optional<std::filesystem::path>) {
    return testing::redirect_stand_in();
}

namespace testing {

using base::testing::run_command;

// Certificates and keys made once by the openssl CLI:
// - root.crt signs the server's P-256 leaf (chain.pem: leaf then root; leaf.key PKCS#8,
//   leaf-sec1.key SEC1 after an "EC PARAMETERS" block) and an RSA leaf (rsa-chain.pem,
//   rsa-pkcs1.key PKCS#1);
// - client-root.crt signs client.crt (client authentication) and server-only.crt (server
//   authentication only); foreign-root.crt signs foreign.crt.
class Material {
public:
    Material() {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Root -keyout root.key"
            " -out root.crt -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        dir_.write("server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        dir_.write("client.ext", "extendedKeyUsage=clientAuth\n");
        leaf("leaf", "ec -pkeyopt ec_paramgen_curve:P-256", "root", "server.ext");
        leaf("rsa", "rsa:2048", "root", "server.ext");
        run("cat leaf.crt root.crt > chain.pem && cat rsa.crt root.crt > rsa-chain.pem");
        run("openssl ecparam -name prime256v1 > leaf-sec1.key && openssl ec -in leaf.key >> leaf-sec1.key");
        run("openssl rsa -traditional -in rsa.key -out rsa-pkcs1.key");
        for (const char* root : {"client-root", "foreign-root"}) {
            run(std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=") + root +
                " -keyout " + root + ".key -out " + root + ".crt -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=critical,keyCertSign,cRLSign");
        }
        leaf("client", "ec -pkeyopt ec_paramgen_curve:P-256", "client-root", "client.ext");
        leaf("server-only", "ec -pkeyopt ec_paramgen_curve:P-256", "client-root", "server.ext");
        leaf("foreign", "ec -pkeyopt ec_paramgen_curve:P-256", "foreign-root", "client.ext");
    }
    std::string path(const std::string& name) const { return dir_.path(name); }
    std::string text(const std::string& name) const { return dir_.read_text(name); }
    std::string write(const std::string& name, const std::string& text) const { return dir_.write(name, text); }

private:
    void run(const std::string& command) const {
        const auto done = run_command("cd " + dir_.path().string() + " && " + command);
        if (!done.ok()) throw std::runtime_error(command + ": " + done.output);
    }
    void leaf(const std::string& name, const std::string& key, const std::string& ca, const std::string& ext) const {
        run("openssl req -new -newkey " + key + " -nodes -subj /CN=" + name + " -keyout " + name + ".key -out " + name + ".csr");
        run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAcreateserial -days 2 -extfile " +
            ext + " -out " + name + ".crt");
    }
    base::testing::ScratchDir dir_{"tls-material"};
};

inline const Material& material() {
    static const Material made;
    return made;
}

}  // namespace testing
}  // namespace drelm::acme::server
