/*
 * Prints the installation report to the given stream section by section, probing the file system,
 * the service manager and the socket list as it goes. A probe that finds nothing becomes a mark or
 * a left-out line, not an error, which is why the command can return success whatever it found. A
 * missing installation directory ends the report after its first section. The configured port ties
 * the parts together: it is read from acme-config.json and then looked up in the listing of ss.
 */
#include "acme/cli/status_command.hpp"

#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/setup/child_process.hpp"
#include "acme/setup/command_output.hpp"
#include "base/utf8_text.hpp"
#include "base/json_file.hpp"

namespace drelm::acme::cli {

using setup::green_tick;
using setup::path_present;
using setup::red_cross;
using setup::run_capturing_output;
using setup::styled;
using setup::systemctl_is_active;
namespace {

namespace fs = std::filesystem;
using certinspect::Colour;
using certinspect::Style;

constexpr std::uint64_t kDefaultPort = 8080;

// The initial values are what the report shows for a member that is absent or of the wrong type.
struct AcmeSettings {
    std::uint64_t port = kDefaultPort;
    std::string external_url = "unknown";
};

// The two members the report shows, or none when the file cannot be read or parsed.
std::optional<AcmeSettings> read_acme_settings(const fs::path& file) {
    auto document = base::read_json_file(file);
    if (!document) return std::nullopt;
    AcmeSettings settings;
    // JSON that parses but is not an object still gives the defaults, not an empty result, so the
    // report then shows port 8080 and "unknown".
    if (!document->is_object()) return settings;
    // A negative, fractional or quoted port leaves the default in place: "port": "9000" is a
    // string, so 8080 is reported.
    if (auto port = document->find("port"); port != document->end() && port->is_number_unsigned())
        settings.port = port->get<std::uint64_t>();
    if (auto url = document->find("external_url"); url != document->end() && url->is_string())
        settings.external_url = url->get<std::string>();
    return settings;
}

// Borrows the stream: the caller keeps it open, and nothing here closes or flushes it.
class Report {
public:
    explicit Report(std::FILE* out) : out_(out) {}
    void line(std::string_view text = {}) { setup::write_line(out_, text); }
    void header(std::string_view word) { line("  " + styled(word, Colour::Yellow)); }
    void mark(const std::string& mark, std::string_view text) { line(fmt::format("    {} {}", mark, text)); }

private:
    std::FILE* out_;
};

std::string dim_circle() { return styled("○", Colour::None, Style::Dim); }
std::string yellow_circle() { return styled("○", Colour::Yellow); }

void report_services(Report& report, const fs::path& dir) {
    // An empty result is taken as not installed. States other than "active" and "inactive", such
    // as "failed", reach the last branch and are shown as they came.
    const auto service = systemctl_is_active("drelm-acme.service");
    if (!service) {
        report.mark(dim_circle(), "Service not installed");
        report.line(fmt::format("      Run: sudo ./drelm-acme --install-service -s {}", dir.native()));
    } else if (*service == "active") {
        report.mark(green_tick(), "drelm-acme.service is running");
    } else if (*service == "inactive") {
        report.mark(yellow_circle(), "drelm-acme.service is stopped");
    } else {
        report.mark(styled("?", Colour::Yellow), fmt::format("drelm-acme.service: {}", *service));
    }

    const auto timer = systemctl_is_active("drelm-acme-crl.timer");
    if (!timer) {
        report.mark(dim_circle(), "CRL timer not installed");
    } else if (*timer == "active") {
        report.mark(green_tick(), "CRL update timer is active");
    } else {
        report.mark(yellow_circle(), fmt::format("CRL update timer: {}", *timer));
    }
}

}  // namespace

bool port_is_listening(std::string_view ss_output, std::uint64_t port) {
    // The port is compared as text, so whatever follows the colon needs no parsing; a "*" there
    // simply does not match.
    const std::string wanted = std::to_string(port);
    std::istringstream lines{std::string(ss_output)};
    std::string line;
    while (std::getline(lines, line)) {
        // State, Recv-Q, Send-Q, then the local address and port ("0.0.0.0:80", "[::]:80",
        // "127.0.0.53%lo:53", "*:80").
        std::istringstream fields(line);
        std::string state, received, sent, local;
        // A line with fewer than four fields, an empty one included, is skipped and cannot match.
        if (!(fields >> state >> received >> sent >> local)) continue;
        // The last colon is the one before the port, since IPv6 addresses have colons of their
        // own: "[::]:4430" gives "4430".
        const auto colon = local.rfind(':');
        if (colon != std::string::npos && local.substr(colon + 1) == wanted) return true;
    }
    return false;
}

void print_status_report(const fs::path& dir, std::FILE* out) {
    Report report(out);
    report.line();
    report.line(styled("DRELM ACME Status", Colour::Cyan, Style::Bold));
    std::string rule;
    // Seventeen is the length of the title above. The character takes several bytes in UTF-8, so
    // it is appended as a string.
    for (int i = 0; i < 17; ++i) rule += "═";
    report.line(styled(rule, Colour::Cyan));
    report.line();

    report.header("Installation:");
    if (!path_present(dir)) {
        report.mark(red_cross(), fmt::format("Directory not found: {}", dir.native()));
        report.line();
        report.line("  Run './drelm-acme' to install.");
        std::fflush(out);
        return;
    }
    report.mark(green_tick(), fmt::format("Directory: {}", dir.native()));

    const fs::path ca = dir / "ca";
    if (!path_present(ca)) {
        report.mark(red_cross(), "CA not initialized");
    } else {
        report.mark(green_tick(), "CA initialized");
        if (path_present(ca / "config.json") || path_present(ca / "root-config.json"))
            report.mark(green_tick(), "CA configuration found");
    }

    const fs::path config = dir / "acme-config.json";
    if (!path_present(config)) {
        report.mark(red_cross(), "ACME configuration missing");
    } else {
        report.mark(green_tick(), "ACME configuration found");
        // A file that exists but cannot be parsed keeps its "found" mark and just loses these two
        // lines.
        if (auto settings = read_acme_settings(config)) {
            report.line(fmt::format("      Port: {}", settings->port));
            report.line(fmt::format("      External URL: {}", settings->external_url));
        }
    }

    report.line();
    report.header("Service Status:");
    report_services(report, dir);

    report.line();
    report.header("Network:");
    // Without a readable configuration there is no port to look for, and the section stays empty
    // under its header.
    if (auto settings = read_acme_settings(config)) {
        // With no result from ss the line is left out, instead of claiming that the port is not
        // listening.
        if (auto sockets = run_capturing_output({"ss", "-tlnH"})) {
            const std::string text = base::utf8_lossy(base::as_bytes(*sockets));
            if (port_is_listening(text, settings->port))
                report.mark(green_tick(), fmt::format("Port {} is listening", settings->port));
            else
                report.mark(yellow_circle(), fmt::format("Port {} is not listening", settings->port));
        }
    }
    report.line();
    std::fflush(out);
}

base::Result<void, DispatchError> show_status(const server::Cli& cli) {
    print_status_report(cli.state_dir.value_or(fs::path("/opt/drelm-acme")), stdout);
    return {};
}

}  // namespace drelm::acme::cli
