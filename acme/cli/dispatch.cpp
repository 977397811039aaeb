/*
 * Turns a parsed command line into one action and reports its outcome as a DispatchError or
 * success. One-shot flags are tested first, in a fixed order, and the first one set decides; with
 * none set, a missing state directory leads to the maintenance menu or the setup wizard, and a
 * given one starts the server. The server and the wizard are reached through Modes, so tests can
 * replace them, while the one-shot commands are called directly. Errors keep a mark telling
 * whether their text is quoted when shown.
 */
#include "acme/cli/dispatch.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "acme/cli/cli.hpp"
#include "acme/cli/crl_command.hpp"
#include "acme/cli/install_service.hpp"
#include "acme/cli/status_command.hpp"
#include "acme/cli/subordinate_import.hpp"
#include "acme/cli/subordinate_request.hpp"
#include "acme/cli/tls_renewal.hpp"
#include "acme/cli/uninstall_command.hpp"
#include "acme/server/start_server.hpp"
#include "acme/setup/command_output.hpp"
#include "acme/setup/installation.hpp"
#include "acme/setup/maintenance_menu.hpp"
#include "acme/setup/setup_wizard.hpp"
#include "base/version.hpp"

namespace drelm::acme::cli {

// Works byte by byte: a"b followed by a line feed becomes "a\"b\n" with the outer quotes included.
// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string quoted_message(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
            else
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string DispatchError::debug_text() const { return quoted_ ? quoted_message(text_) : text_; }

namespace {

// The menu's Uninstall and Status: the command line's own commands, for the menu's installation
// directory rather than the default one.
std::function<setup::WizardResult(const std::filesystem::path&)> command_for_directory(
    std::string flag, base::Result<void, DispatchError> (*command)(const server::Cli&)) {
    return [flag = std::move(flag), command](const std::filesystem::path& dir) -> setup::WizardResult {
        // Goes through the real parser, as if `drelm-acme --status -s <dir>` had been typed, so
        // options not given get their usual defaults.
        const server::Cli cli = parse_cli_or_exit({"drelm-acme", flag, "-s", dir.native()});
        auto done = command(cli);
        // Only the plain text crosses into the menu's result; the quoted mark is dropped here.
        if (!done) return base::Err(done.error().to_string());
        return {};
    };
}

}  // namespace

Modes Modes::process(server::ServerRuntime runtime) {
    return Modes{.start_server = [runtime](server::Cli cli) { return server::start_server(std::move(cli), runtime); },
                 .run_setup_wizard = [](server::Cli cli) {
                     return setup::run_setup_wizard(setup::WizardEnvironment::system(cli.yes, base::kVersion));
                 }};
}

// Both parameters are taken by value because the body starts only when awaited, when the caller's
// objects may be gone.
boost::asio::awaitable<base::Result<void, DispatchError>> dispatch_command(server::Cli cli, Modes modes) {
    // A one-shot command has no log subscriber of its own: its WARN and ERROR events (a failed
    // systemctl, a revocation entry left out) go to standard error so that someone sees them.
    const bool one_shot = cli.uninstall || cli.install_service || cli.status || cli.update_crl || cli.renew_tls ||
                          cli.import_cert || cli.generate_subordinate_csr;
    // A new one-shot flag belongs in the condition above as well as in the chain below, or its
    // warnings are not sent to standard error.
    if (one_shot) setup::send_command_warnings_to_stderr();

    if (cli.uninstall) co_return uninstall(cli);
    if (cli.install_service) co_return install_service(cli);
    if (cli.status) co_return show_status(cli);
    // Does not return when the CA directory is missing: the command then ends the process itself
    // with status 1.
    if (cli.update_crl) co_return update_crl(cli);
    if (cli.renew_tls) co_return renew_tls_certificate(cli);
    if (cli.import_cert) co_return import_subordinate_cert(cli, *cli.import_cert, cli.import_chain);
    if (cli.generate_subordinate_csr) co_return generate_subordinate_csr(cli);
    if (!cli.state_dir) {
        if (auto found = setup::detect_installation()) {
            setup::MaintenanceEnvironment environment = setup::MaintenanceEnvironment::system(
                command_for_directory("--uninstall", uninstall), command_for_directory("--status", show_status));
            setup::WizardResult menu = co_await setup::existing_installation_menu(std::move(*found), std::move(environment));
            // The menu's error is a bare string, so it is marked as a message and shown in quotes.
            if (!menu) co_return base::Err(DispatchError::message(std::move(menu).error()));
            co_return base::Result<void, DispatchError>{};
        }
        fmt::print("\n{}\nStarting setup wizard...\n\n",
                   setup::styled("No existing DRELM ACME installation detected.", certinspect::Colour::Yellow));
        // Standard output may be buffered; flushing shows the notice before the interview begins.
        std::fflush(stdout);
        // The wizard's interview, then the setup steps; their failure is this command's.
        setup::WizardResult wizard = co_await modes.run_setup_wizard(std::move(cli));
        if (!wizard) co_return base::Err(DispatchError::message(std::move(wizard).error()));
        co_return base::Result<void, DispatchError>{};
    }

    auto started = co_await modes.start_server(std::move(cli));
    // Built without the quoted mark, so the server's text appears as it is, such as: Error:
    // invalid socket address syntax.
    if (!started) co_return base::Err(DispatchError(started.error().to_string()));
    co_return base::Result<void, DispatchError>{};
}

}  // namespace drelm::acme::cli
