#pragma once
// Test-only: a certification authority made and run with the openssl command line, an
// independent peer for what an external CA returns: requests with chosen names, certificates
// issued with `openssl x509 -req`, for the request's key or another one, with chosen names.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/text_file.hpp"

namespace drelm::acme::signer::testing {

class OpensslCa {
public:
    OpensslCa() {
        run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {0}/ca.key "
                        "-out {0}/ca.pem -days 30 -subj '/DC=example/O=Example/CN=Example Issuing CA'",
                        dir()));
    }

    std::string dir() const { return scratch_.path().string(); }
    std::string ca_pem() const { return base::testing::read_text(scratch_.path() / "ca.pem"); }

    // A request for a new P-256 key with that subject CN and those subjectAltName entries
    // (openssl syntax: "DNS:a.example,IP:192.0.2.1"); `name` tells the files apart.
    std::string request(const std::string& name, const std::string& cn, const std::string& sans) const {
        const std::string ext = sans.empty() ? "" : fmt::format(" -addext 'subjectAltName={}'", sans);
        run(fmt::format("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {0}/{1}.key "
                        "-out {0}/{1}.csr -subj '/CN={2}'{3}",
                        dir(), name, cn, ext));
        return base::testing::read_text(scratch_.path() / (name + ".csr"));
    }

    // A certificate signed by this CA for the key of a request PEM, with that CN and those
    // subjectAltName entries (none when empty).
    std::string issue(const std::string& csr_pem, const std::string& cn, const std::string& sans) const {
        const auto path = scratch_.path();
        base::testing::write_text(path / "in.csr", csr_pem);
        std::string ext;
        if (!sans.empty()) {
            base::testing::write_text(path / "ext.cnf", "subjectAltName=" + sans + "\n");
            ext = fmt::format(" -extfile {}/ext.cnf", dir());
        }
        run(fmt::format("openssl x509 -req -in {0}/in.csr -CA {0}/ca.pem -CAkey {0}/ca.key -set_serial {1} -days 7 "
                        "-subj '/CN={2}'{3} -out {0}/out.pem",
                        dir(), ++serial_, cn, ext));
        return base::testing::read_text(path / "out.pem");
    }
    // The same in DER form.
    std::string issue_der(const std::string& csr_pem, const std::string& cn, const std::string& sans) const {
        base::testing::write_text(scratch_.path() / "der.pem", issue(csr_pem, cn, sans));
        run(fmt::format("openssl x509 -in {0}/der.pem -outform DER -out {0}/out.der", dir()));
        return base::testing::read_text(scratch_.path() / "out.der");
    }

private:
    static void run(const std::string& command) {
        const auto result = base::testing::run_command(command);
        if (!result.ok()) throw std::runtime_error(command + ": " + result.output);
    }

    base::testing::ScratchDir scratch_{"drelm-openssl-ca"};
    mutable int serial_ = 1000;
};

}  // namespace drelm::acme::signer::testing
