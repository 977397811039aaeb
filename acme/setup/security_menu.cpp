/*
 * Shows a five-entry menu once, runs the chosen routine on the installation directory and returns.
 * Output goes through stdout while the prompter handles the questions, so stdout is flushed before
 * each prompt to keep the two in order. The routines that change something check for root first
 * and print a refusal instead of failing. Their own troubles are printed too, so an error result
 * comes only from a prompt that could not be answered.
 */
#include "acme/setup/security_menu.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "acme/setup/command_output.hpp"
#include "common/file_modes.hpp"
#include "common/security_audit.hpp"
#include "common/security_hardening.hpp"
#include "common/service_user.hpp"

namespace drelm::acme::setup {
namespace {

using certinspect::Colour;
using certinspect::Style;

void line(std::string_view text = {}) { write_line(stdout, text); }
void tick_line(std::string_view text) { line(fmt::format("  {} {}", green_tick(), text)); }
void cross_line(std::string_view text) { line(fmt::format("  {} {}", red_cross(), text)); }
// The effective user ID is the one tested, because the kernel's permission checks go by it and it
// can differ from the real one.
bool running_as_root() { return ::geteuid() == 0; }

void heading(std::string_view title) {
    line();
    line("  " + styled(title, Colour::Yellow));
    line();
}

std::string severity_text(common::Severity severity) {
    const std::string_view label = common::severity_label(severity);
    switch (severity) {
        case common::Severity::Low: return styled(label, Colour::None, Style::Dim);
        case common::Severity::Medium: return styled(label, Colour::Yellow);
        case common::Severity::High: return styled(label, Colour::Red);
        case common::Severity::Critical: return styled(label, Colour::Red, Style::Bold);
    }
    // Reached only by a value outside the four enumerators, which is then shown without styling.
    return std::string(label);
}

// Needs no root check, as it only reads. The verdict comes from audit.passed() and not from the
// list being empty, so the severity rules stay in one place.
void show_audit(const std::filesystem::path& directory) {
    const common::SecurityConfig config;
    const common::SecurityAudit audit = common::audit_security(directory, config);
    line(fmt::format("  Running as root: {}", audit.running_as_root ? "Yes" : "No"));
    line(fmt::format("  Drelm user exists: {}", audit.user_exists ? "Yes" : "No"));
    line();
    if (audit.issues.empty()) {
        tick_line("No security issues found");
    } else {
        line("  " + styled("!", Colour::Yellow) + " Security issues found:");
        line();
        for (const common::SecurityIssue& issue : audit.issues)
            line(fmt::format("    [{}] {}", severity_text(issue.severity), issue.message));
    }
    line();
    line("  Audit result: " + (audit.passed() ? styled("PASSED", Colour::Green) : styled("FAILED", Colour::Red)));
}

WizardResult harden(const std::filesystem::path& directory, Prompter& prompter) {
    // Checked before the question, so that nobody is asked to confirm something that cannot be
    // done. The empty result returned here means success to the caller.
    if (!running_as_root()) {
        cross_line("Root privileges required for hardening");
        line("  Please run as root or with sudo.");
        return {};
    }
    line("  This will:");
    line("    - Create drelm user/group");
    line("    - Set ownership on state directory");
    line("    - Restrict permissions on sensitive files");
    line();
    std::fflush(stdout);
    // The default is yes, so pressing Enter alone applies the hardening.
    auto apply = prompter.confirm("  Apply security hardening?", true);
    if (!apply) return base::Err(apply.error().to_string());
    // Two levels are tested: a prompt that failed is an error above, while an answer of "no" is a
    // normal end.
    if (!*apply) {
        line("  Hardening cancelled.");
        return {};
    }
    const common::HardeningReport report = common::harden_installation(directory, common::SecurityConfig{});
    line();
    if (report.success) {
        line(fmt::format("  Hardening complete: {} files secured", report.files_secured));
        return {};
    }
    // Reached even if part of the work succeeded. The errors appear twice, joined on this line and
    // then one per line below.
    line(fmt::format("  Hardening completed with {} errors: {}", report.errors.size(), fmt::join(report.errors, ", ")));
    line();
    line("  Errors:");
    for (const std::string& error : report.errors) line("    - " + error);
    return {};
}

void create_user() {
    if (!running_as_root()) {
        cross_line("Root privileges required");
        return;
    }
    const common::SecurityConfig config;
    // The messages below say "created/verified" because success does not tell a new account from
    // one that was already there.
    if (auto created = common::create_service_user(config); !created) {
        cross_line(fmt::format("Failed to create user: {}", created.error().to_string()));
        return;
    }
    tick_line(fmt::format("User '{}' created/verified", config.service_user));
    tick_line(fmt::format("Group '{}' created/verified", config.service_group));
}

}  // namespace

void fix_key_permissions(const std::filesystem::path& installation_dir) {
    if (!running_as_root()) {
        cross_line("Root privileges required");
        return;
    }
    constexpr std::uint32_t kRepairedMode = 0600;
    // Counts the files whose mode was set, including those that already had it: a key already at
    // 0600 still adds one.
    unsigned fixed = 0;
    for (const std::string& name : common::repaired_file_names()) {
        const std::filesystem::path path = installation_dir / name;
        // An absent file is skipped without a message, so an empty directory ends with a count of
        // 0.
        if (!path_present(path)) continue;
        if (auto done = common::set_file_mode(path, kRepairedMode); !done) {
            // One failure does not stop the loop; the file is reported, left out of the count, and
            // the next one is tried.
            cross_line(fmt::format("{}: {}", name, done.error().to_string()));
            continue;
        }
        tick_line(fmt::format("{} → {:o}", name, kRepairedMode));
        ++fixed;
    }
    line();
    line(fmt::format("  Fixed permissions on {} files", fixed));
}

WizardResult security_menu(const InstallationInfo& installation, Prompter prompter) {
    line();
    line(styled("Security Management", Colour::Cyan, Style::Bold));
    line(styled("═══════════════════", Colour::Cyan));
    line();
    // The position of each entry is the number used in the switch below, so the two must be
    // changed together.
    const std::array<std::string, 5> items = {
        "Audit         - Check security configuration", "Harden        - Apply security hardening",
        "Permissions   - Fix file permissions",         "Create User   - Create drelm system user",
        "Back          - Return to main menu"};
    std::fflush(stdout);
    // Index 0 is preselected, so Enter alone runs the audit, which changes nothing.
    auto chosen = prompter.select("Security option", items, 0);
    if (!chosen) return base::Err(chosen.error().to_string());
    const std::filesystem::path& directory = installation.path;
    WizardResult result;
    switch (*chosen) {
        case 0:
            heading("Security Audit");
            show_audit(directory);
            break;
        case 1:
            heading("Security Hardening");
            result = harden(directory, prompter);
            break;
        case 2:
            heading("Fixing Permissions");
            fix_key_permissions(directory);
            break;
        case 3:
            heading("Create Drelm User");
            create_user();
            break;
        // Takes "Back", index 4, and leaves the result at success.
        default: break;
    }
    std::fflush(stdout);
    return result;
}

}  // namespace drelm::acme::setup
