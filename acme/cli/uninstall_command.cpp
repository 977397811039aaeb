/*
 * Takes an installation off the machine in five printed steps, once the user has confirmed twice.
 * `uninstall` checks for root and builds the session (output stream, prompter, machine paths,
 * program runner) from which `run_uninstall` and the steps work. Each refusal, whether for an
 * absent directory, a directory without an installation or a cancelled prompt, comes before step
 * 1, so nothing has been deleted by then. The steps then run in a fixed order: services stop
 * before their unit files go, and the data directory goes last. Steps 1 to 4 turn their failures
 * into log warnings and carry on, so after the confirmations only the directory removal decides
 * the result.
 */
#include "acme/cli/uninstall_command.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "acme/setup/child_process.hpp"
#include "acme/setup/command_output.hpp"
#include "base/log.hpp"

namespace drelm::acme::cli {
namespace {

namespace fs = std::filesystem;
using certinspect::Colour;
using certinspect::Style;
using setup::green_tick;
using setup::kCommandsLogTarget;
using setup::path_present;
using setup::styled;

constexpr std::string_view kDefaultDirectory = "/opt/drelm-acme";

// Stopped and disabled whether or not their files are there, as the setup leaves them.
constexpr std::string_view kMainUnits[] = {"drelm-acme.service", "drelm-acme-crl.timer"};

// The TLS renewal and backup units keep firing into a removed directory unless they go too. They
// are only there on some machines, so they are stopped only when their files are present (a
// systemctl complaint about an unknown unit would tell the operator nothing); only the timers are
// enabled, so only they are disabled.
struct ExtraUnit {
    std::string_view name;
    bool enabled;
};
constexpr ExtraUnit kExtraUnits[] = {
    {"drelm-acme-renew.timer", true},
    {"drelm-acme-renew.service", false},
    {"drelm-backup.timer", true},
    {"drelm-backup.service", false},
};

// The unit files deleted, in this order.
constexpr std::string_view kUnitFiles[] = {
    "drelm-acme.service",       "drelm-acme-crl.service", "drelm-acme-crl.timer",  "drelm-acme-renew.service",
    "drelm-acme-renew.timer",   "drelm-backup.timer",     "drelm-backup.service",
};

// Gives the run's lines their common layout. The stream is borrowed: it is not closed here and has
// to outlive the object.
class Screen {
public:
    explicit Screen(std::FILE* out) : out_(out) {}
    void line(std::string_view text = {}) { setup::write_line(out_, text); }
    // "  [n/5] <text>" with the marker in cyan.
    void step(int n, std::string_view text) {
        // The total is part of the format, so adding or dropping a step means changing the 5 here
        // as well as the numbers the callers pass. `step(2, "x")` prints "  [2/5] x".
        line(fmt::format("  {} {}", styled(fmt::format("[{}/5]", n), Colour::Cyan), text));
    }
    // A result line under a step.
    void done(const std::string& mark, std::string_view text) { line(fmt::format("       {} {}", mark, text)); }
    std::FILE* stream() const { return out_; }

private:
    std::FILE* out_;
};

std::string dim(std::string_view text) { return styled(text, Colour::None, Style::Dim); }

void warn(const std::string& message) { base::log::warn(kCommandsLogTarget, message); }

// Deletes one file (a symbolic link itself, not what it points to); the error is the system's message.
base::Result<void, std::string> delete_file(const fs::path& path) {
    // unlink does not remove directories, so a directory sitting at one of the expected paths
    // gives an error instead of losing its contents.
    if (::unlink(path.c_str()) != 0) return base::Err(std::string(std::strerror(errno)));
    return {};
}

// Deletes each present file, with a "Removed" line for each one deleted and a WARN event for each
// one that could not be; returns whether any was deleted.
bool remove_present_files(Screen& screen, const std::vector<fs::path>& files) {
    // Set only after a deletion that worked. `remove_trusted_certificate` relies on this to decide
    // whether the trust store needs rebuilding.
    bool removed = false;
    for (const fs::path& file : files) {
        if (!path_present(file)) continue;
        if (auto deleted = delete_file(file); !deleted) {
            warn(fmt::format("Failed to remove {}: {}", file.native(), deleted.error()));
            // One stubborn file does not keep the remaining ones from being deleted.
            continue;
        }
        screen.done(green_tick(), fmt::format("Removed {}", file.native()));
        removed = true;
    }
    return removed;
}

// Runs a program whose outcome only matters when it cannot be started.
void run_or_warn(UninstallSession& session, const std::vector<std::string>& argv, std::string_view failure) {
    if (auto ran = session.run_program(argv); !ran) warn(fmt::format("{}: {}", failure, ran.error()));
}

// Has to run before `remove_units`, because an extra unit is recognised by its unit file, which
// that step deletes. Example: with only the two backup units present, four units are stopped (two
// main, two extra) and three disabled, since drelm-backup.service is not an enabled one.
void stop_services(Screen& screen, UninstallSession& session) {
    screen.step(1, "Stopping services...");
    std::vector<std::string> stopped(std::begin(kMainUnits), std::end(kMainUnits));
    std::vector<std::string> disabled = stopped;
    for (const ExtraUnit& unit : kExtraUnits) {
        if (!path_present(session.paths.systemd_units / unit.name)) continue;
        stopped.emplace_back(unit.name);
        if (unit.enabled) disabled.emplace_back(unit.name);
    }
    // Each unit gets its own systemctl call, so trouble with one leaves the others unaffected. All
    // stops come before the first disable.
    for (const std::string& unit : stopped)
        run_or_warn(session, {"systemctl", "stop", unit}, fmt::format("Failed to stop {}", unit));
    for (const std::string& unit : disabled)
        run_or_warn(session, {"systemctl", "disable", unit}, fmt::format("Failed to disable {}", unit));
    screen.done(green_tick(), "Services stopped and disabled");
}

// Deletes the unit files and the environment file, then has systemd read its units again. The
// reload comes last because systemd would otherwise still find the files it is meant to forget.
void remove_units(Screen& screen, UninstallSession& session, const fs::path& dir) {
    screen.step(2, "Removing systemd units...");
    std::vector<fs::path> files;
    for (std::string_view name : kUnitFiles) files.push_back(session.paths.systemd_units / name);
    (void)remove_present_files(screen, files);
    // This file lies inside the data directory, so step 5 would take it too; deleting it here
    // removes it together with the units and gives it its own result line.
    const fs::path environment = dir / "drelm-acme.env";
    if (path_present(environment)) {
        if (auto deleted = delete_file(environment); !deleted)
            warn(fmt::format("Failed to remove environment file: {}", deleted.error()));
        else
            screen.done(green_tick(), "Removed environment file");
    }
    run_or_warn(session, {"systemctl", "daemon-reload"}, "Failed to reload systemd daemon");
}

void remove_trusted_certificate(Screen& screen, UninstallSession& session) {
    screen.step(3, "Removing trusted CA certificate...");
    // The rebuild tools below run only when a copy was deleted, and only afterwards, since they
    // build the system store from the certificates still in place.
    if (!remove_present_files(screen, session.paths.trust_store_copies)) {
        screen.done(dim("−"), "No trusted CA cert found (skipped)");
        return;
    }
    // Which kind of system this is does not matter: both tools are tried.
    run_or_warn(session, {"update-ca-certificates"}, "Failed to run update-ca-certificates");
    // On a system that has just one of the two tools, the other cannot be started, which costs a
    // warning in the log and nothing more.
    run_or_warn(session, {"update-ca-trust", "extract"}, "Failed to run update-ca-trust");
    screen.done(green_tick(), "System trust store updated");
}

void remove_proxy_configuration(Screen& screen, UninstallSession& session) {
    screen.step(4, "Removing proxy configuration...");
    if (!remove_present_files(screen, session.paths.proxy_site_files))
        screen.done(dim("−"), "No proxy config found (skipped)");
}

// Deletes the whole tree and turns the outcome into the result of the run. A failure can leave the
// directory partly emptied, with the earlier steps already done.
base::Result<void, DispatchError> remove_directory(Screen& screen, const fs::path& dir) {
    screen.step(5, "Removing data directory...");
    std::error_code error;
    // The error_code overload reports a failure through `error` instead of throwing. Symbolic
    // links are deleted themselves and not followed, so data they point to outside the tree stays.
    fs::remove_all(dir, error);
    if (!error) {
        screen.done(green_tick(), fmt::format("Removed {}", dir.native()));
        screen.line();
        screen.line(fmt::format("  {} DRELM ACME has been completely uninstalled.",
                                styled("✓", Colour::Green, Style::Bold)));
        screen.line();
        return {};
    }
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        screen.line();
        screen.line(styled("  ERROR: Permission denied", Colour::Red, Style::Bold));
        screen.line("  Try running with sudo:");
        screen.line(fmt::format("    sudo ./drelm-acme --uninstall -s {}", dir.native()));
    } else {
        screen.line(styled(fmt::format("  ERROR: {}", error.message()), Colour::Red));
    }
    return base::Err(DispatchError(fmt::format("I/O error: removing {}: {}", dir.native(), error.message())));
}

// Names only those of four known entries that are present. The list is a selection:
// `remove_directory` later deletes everything else in the directory as well.
void show_inventory(Screen& screen, const fs::path& dir) {
    screen.line(fmt::format("  The following will be {} removed:", styled("PERMANENTLY", Colour::Red, Style::Bold)));
    screen.line();
    const std::string bullet = styled("•", Colour::Red);
    const std::string detail = dim("↳");
    if (path_present(dir / "ca")) {
        screen.line(fmt::format("    {} {}/ca/", bullet, dir.native()));
        screen.line(fmt::format("      {} Private keys, certificates, CA configuration", detail));
    }
    if (path_present(dir / "acme-config.json")) screen.line(fmt::format("    {} {}/acme-config.json", bullet, dir.native()));
    if (path_present(dir / "accounts")) {
        screen.line(fmt::format("    {} {}/accounts/", bullet, dir.native()));
        screen.line(fmt::format("      {} ACME account data", detail));
    }
    if (path_present(dir / "orders")) screen.line(fmt::format("    {} {}/orders/", bullet, dir.native()));
    screen.line();
    screen.line(styled("  WARNING: This action cannot be undone!", Colour::Red, Style::Bold));
    screen.line(styled("  All CA keys and certificates will be lost!", Colour::Red));
    screen.line();
}

// Cancelling is a success to the caller: the user got what they asked for, and no error is
// reported.
base::Result<void, DispatchError> cancelled(Screen& screen) {
    screen.line();
    screen.line(styled("Uninstall cancelled.", Colour::Green));
    return {};
}

DispatchError prompt_failed(const setup::PromptError& error) { return DispatchError(error.to_string()); }

}  // namespace

// Covers the locations of several distributions and web servers at once; those absent on this
// machine are skipped by `remove_present_files`. The sites-enabled entries stand before their
// sites-available counterparts, so a link goes before the file it usually points to.
MachinePaths MachinePaths::system() {
    return MachinePaths{
        .systemd_units = "/etc/systemd/system",
        .trust_store_copies = {"/usr/local/share/ca-certificates/drelm-ca.crt",
                               "/etc/pki/ca-trust/source/anchors/drelm-ca.crt"},
        .proxy_site_files = {"/etc/nginx/sites-enabled/drelm-acme", "/etc/nginx/sites-available/drelm-acme",
                             "/etc/nginx/conf.d/drelm-acme.conf", "/etc/httpd/conf.d/drelm-acme.conf",
                             "/etc/apache2/sites-enabled/drelm-acme.conf",
                             "/etc/apache2/sites-available/drelm-acme.conf", "/etc/caddy/Caddyfile.d/drelm-acme"},
    };
}

// The guard against a mistyped directory, since `remove_all` would delete "/home" just as readily.
// One marker is enough, so a setup that got no further than creating ca/ can still be removed.
bool holds_installation(const fs::path& dir) {
    for (const char* marker : {"acme-config.json", "keystore.db", "ca"})
        if (path_present(dir / marker)) return true;
    return false;
}

// Passing `state_dir` skips only the question for the directory; both confirmations are still
// asked.
base::Result<void, DispatchError> run_uninstall(const std::optional<fs::path>& state_dir, UninstallSession& session) {
    Screen screen(session.out);
    // Clears the terminal and moves the cursor to the top left. It is flushed at once, so an
    // output that cannot be written ends the run before any question is asked.
    constexpr std::string_view kClear = "\r\x1b[2J\r\x1b[H";
    if (std::fwrite(kClear.data(), 1, kClear.size(), session.out) != kClear.size() || std::fflush(session.out) != 0)
        return base::Err(DispatchError(fmt::format("I/O error: clearing the screen: {}", std::strerror(errno))));

    screen.line();
    screen.line(styled("DRELM ACME Uninstaller", Colour::Red, Style::Bold));
    std::string rule;
    // Built in a loop because the character takes three bytes in UTF-8, and std::string's fill
    // constructor repeats single chars only.
    for (int i = 0; i < 21; ++i) rule += "═";
    screen.line(styled(rule, Colour::Red));
    screen.line();

    fs::path dir;
    if (state_dir) {
        dir = *state_dir;
    } else {
        auto answer = session.prompter.input("Installation directory to remove", kDefaultDirectory);
        if (!answer) return base::Err(prompt_failed(answer.error()));
        dir = *answer;
    }

    // Nothing to remove counts as success, so a second run after a complete uninstall does not
    // fail.
    if (!path_present(dir)) {
        screen.line();
        screen.line(styled("  Directory does not exist:", Colour::Yellow));
        screen.line(fmt::format("    {}", dir.native()));
        screen.line();
        return {};
    }
    if (!holds_installation(dir))
        return base::Err(DispatchError::message(fmt::format(
            "{} holds no DRELM ACME installation (no acme-config.json, keystore.db or ca/); nothing was removed",
            dir.native())));

    show_inventory(screen, dir);
    auto first = session.prompter.confirm(fmt::format("Delete {} and all contents?", dir.native()), false);
    // A prompt that fails is an error, unlike a "no", which ends as a cancelled run.
    if (!first) return base::Err(prompt_failed(first.error()));
    if (!*first) return cancelled(screen);
    auto second = session.prompter.input("Type 'DELETE' to confirm");
    if (!second) return base::Err(prompt_failed(second.error()));
    // The comparison is exact: "delete" in lower case cancels.
    if (*second != "DELETE") return cancelled(screen);

    screen.line();
    stop_services(screen, session);
    remove_units(screen, session, dir);
    remove_trusted_certificate(screen, session);
    remove_proxy_configuration(screen, session);
    auto removed = remove_directory(screen, dir);
    // Pushes the report out before the caller acts on the result, so a later error message does
    // not overtake it.
    std::fflush(session.out);
    return removed;
}

base::Result<void, DispatchError> uninstall(const server::Cli& cli) {
    if (::geteuid() != 0) {
        // Anything already waiting in stdout has to appear before the message on the unbuffered
        // stderr.
        std::fflush(stdout);
        std::fprintf(stderr, "\n%s\n\n  Try: sudo /usr/local/bin/drelm-acme --uninstall\n\n",
                     styled("ERROR: Root privileges required for uninstall", Colour::Red, Style::Bold).c_str());
        std::fflush(stderr);
        return base::Err(DispatchError::message("Root privileges required"));
    }
    // Ties the run to the real machine. With other paths and another runner in the session, the
    // same steps work on a different set of files. The initialisers must keep the order in which
    // the members are declared.
    UninstallSession session{
        .out = stdout,
        .prompter = setup::Prompter::terminal(),
        .paths = MachinePaths::system(),
        .run_program = setup::run_attached,
    };
    return run_uninstall(cli.state_dir, session);
}

}  // namespace drelm::acme::cli
