// Runs one of the installer's system-integration routines from the command line, for black-box
// tests inside a throw-away copy of the machine:
//   setup_pieces_driver trust CERT
//   setup_pieces_driver service-user [USER GROUP]
//   setup_pieces_driver proxy nginx|apache STATE_DIR SERVER_NAME PORT
//   setup_pieces_driver harden STATE_DIR      (the report's errors, one a line; exit 1 with any)
//   setup_pieces_driver audit STATE_DIR       (the findings, one a line; exit 1 when it fails)
//   setup_pieces_driver security-menu STATE_DIR   (the security menu on this terminal)
// Log lines go to standard error; a failure prints "Error: " and its text and exits 1.

#include <cstdio>
#include <string>
#include <string_view>

#include "acme/setup/reverse_proxy.hpp"
#include "acme/setup/security_menu.hpp"
#include "acme/setup/trust_store.hpp"
#include "base/log.hpp"
#include "common/security_audit.hpp"
#include "common/security_hardening.hpp"
#include "common/service_user.hpp"

namespace {

using namespace drelm;

int fail(std::string_view text) {
    std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(text.size()), text.data());
    return 1;
}

int usage() { return fail("usage: trust CERT | service-user [USER GROUP] | proxy nginx|apache DIR NAME PORT | harden DIR | audit DIR | security-menu DIR"); }

}  // namespace

int main(int argc, char** argv) {
    base::log::configure({base::log::Filter(base::log::Level::Debug), false, [](std::string_view line) {
                              std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
                          }});
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "trust" && argc == 3) {
        auto done = acme::setup::install_ca_trust(argv[2]);
        return done ? 0 : fail(done.error());
    }
    if (command == "service-user" && (argc == 2 || argc == 4)) {
        common::SecurityConfig config;
        if (argc == 4) {
            config.service_user = argv[2];
            config.service_group = argv[3];
        }
        auto done = common::create_service_user(config);
        return done ? 0 : fail(done.error().to_string());
    }
    if (command == "proxy" && argc == 6) {
        const std::string kind = argv[2];
        if (kind != "nginx" && kind != "apache") return usage();
        const acme::setup::ProxySettings settings{argv[3], argv[4], static_cast<std::uint16_t>(std::stoi(argv[5]))};
        auto done = acme::setup::write_reverse_proxy_config(
            kind == "nginx" ? acme::setup::WebServerKind::Nginx : acme::setup::WebServerKind::Apache, settings);
        return done ? 0 : fail(done.error());
    }
    if (command == "harden" && argc == 3) {
        const auto report = common::harden_installation(argv[2], common::SecurityConfig{});
        std::printf("files secured: %u\n", report.files_secured);
        for (const std::string& error : report.errors) std::printf("error: %s\n", error.c_str());
        return report.success ? 0 : 1;
    }
    if (command == "audit" && argc == 3) {
        const auto audit = common::audit_security(argv[2], common::SecurityConfig{});
        std::printf("user exists: %s\n", audit.user_exists ? "yes" : "no");
        for (const auto& issue : audit.issues)
            std::printf("[%s] %s\n", std::string(common::severity_label(issue.severity)).c_str(), issue.message.c_str());
        std::printf("%s\n", audit.passed() ? "PASSED" : "FAILED");
        return audit.passed() ? 0 : 1;
    }
    if (command == "security-menu" && argc == 3) {
        acme::setup::InstallationInfo installation;
        installation.path = argv[2];
        auto done = acme::setup::security_menu(installation, acme::setup::Prompter::terminal());
        return done ? 0 : fail(done.error());
    }
    return usage();
}
