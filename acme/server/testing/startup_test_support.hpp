#pragma once
// Test-only: state directories as an operator prepares them with the openssl CLI (a P-256 root
// and an issuing CA under it), and the messages of captured log lines.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::server::testing {

using state::testing::LogCapture;
using state::testing::read_text;
using state::testing::ScratchDir;
using state::testing::write_text;

// Writes ca/root.crt, ca/root.key, ca/issuing.crt and ca/issuing.key under `state_dir` with the
// openssl CLI: the issuing CA ("Startup Test Issuing CA") signed by the root.
inline void make_openssl_ca(const std::filesystem::path& state_dir) {
    const std::filesystem::path ca = state_dir / "ca";
    std::filesystem::create_directories(ca);
    write_text(ca / "issuing.ext",
               "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    const std::string dir = base::testing::shell_quote(ca.string());
    const std::string script =
        "set -e; cd " + dir +
        "; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out root.key"
        "; openssl req -x509 -new -key root.key -subj '/CN=Startup Test Root' -days 30"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out root.crt"
        "; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out issuing.key"
        "; openssl req -new -key issuing.key -subj '/CN=Startup Test Issuing CA' -out issuing.csr"
        "; openssl x509 -req -in issuing.csr -CA root.crt -CAkey root.key -set_serial 2 -days 30"
        " -extfile issuing.ext -out issuing.crt"
        "; chmod 600 root.key issuing.key; rm issuing.csr issuing.ext";
    const auto made = base::testing::run_command("sh -c " + base::testing::shell_quote(script));
    ASSERT_TRUE(made.ok()) << made.output;
}

// The messages of the captured lines of `target`, in order, each after its level: "INFO text".
inline std::vector<std::string> messages_of(const LogCapture& log, std::string_view target) {
    std::vector<std::string> out;
    const std::string marker = " " + std::string(target) + ": ";
    for (const std::string& line : log.lines()) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        // The level stands right-aligned in five columns before the target.
        std::string_view level(line.data() + at - 5, 5);
        while (level.starts_with(' ')) level.remove_prefix(1);
        out.push_back(std::string(level) + " " + line.substr(at + marker.size()));
    }
    return out;
}

}  // namespace drelm::acme::server::testing
