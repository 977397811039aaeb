// Steps 7 to 12: the installed executable, the environment file and service units, the trust
// store, the admin web UI, the reverse proxy, the lockdown of the key directories and the summary
// with the offer to start the service.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "acme/setup/command_output.hpp"
#include "acme/setup/reverse_proxy.hpp"
#include "acme/setup/setup_steps_internal.hpp"
#include "acme/setup/state_files.hpp"
#include "acme/setup/systemd_units.hpp"
#include "acme/setup/trust_store.hpp"
#include "acme/setup/wizard_values.hpp"
#include "base/time.hpp"
#include "common/file_modes.hpp"

namespace drelm::acme::setup::steps {

namespace {

namespace fs = std::filesystem;
using certinspect::Colour;
using certinspect::Style;

// Steps 7, 8 and 12 all take the path from here, so the file installed, the one the units start
// and the one the summary names stay the same.
fs::path installed_executable(const SetupRun& run) { return run.state_dir / "bin" / "drelm-acme"; }

std::string io_error(const std::error_code& error, const fs::path& path) {
    return fmt::format("I/O error: {}: {}", error.message(), path.string());
}

// Runs systemctl on the terminal; false, after a warning naming the command and how it ended,
// unless it exited with status 0.
bool systemctl(const SetupRun& run, std::vector<std::string> arguments) {
    // With the program name in front, the same vector serves as the command to run and as the text
    // of a warning: {"enable", "x"} becomes "systemctl enable x".
    arguments.insert(arguments.begin(), "systemctl");
    std::string command;
    for (const std::string& argument : arguments) command += (command.empty() ? "" : " ") + argument;
    // systemctl writes to the terminal itself, so lines still in our buffer have to go out first
    // or they would appear after its output.
    std::fflush(run.env.out);
    auto ran = run.env.run_program(arguments);
    if (!ran) {
        run.warning(fmt::format("{} could not be run: {}", command, ran.error()));
        return false;
    }
    // This is a wait status, not an exit code, and has to be taken apart with the W macros: on
    // Linux an exit status of 1 arrives here as 256.
    const int status = *ran;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status)) run.warning(fmt::format("{} failed with exit status {}", command, WEXITSTATUS(status)));
    else if (WIFSIGNALED(status)) run.warning(fmt::format("{} was ended by signal {}", command, WTERMSIG(status)));
    else run.warning(fmt::format("{} failed with wait status {}", command, status));
    return false;
}

void section(const SetupRun& run, std::string_view title) { run.line("  " + styled(title, Colour::Cyan, Style::Bold)); }

void value_line(const SetupRun& run, std::string_view label, std::string_view value) {
    run.line("  " + styled(label, Colour::Yellow) + " " + std::string(value));
}

}  // namespace

// An error here ends the step at once, since the units written in step 8 name the installed file.
StepResult install_executable(SetupRun& run) {
    run.header(7, "Installing binary...");
    const fs::path bin_dir = run.state_dir / "bin";
    DRELM_TRY_VOID(make_directories(bin_dir));
    const fs::path target = installed_executable(run);
    const fs::path& source = run.env.running_executable;
    if (source.empty()) return base::Err(std::string("I/O error: the running executable could not be found"));
    std::error_code error;
    // A setup started from the installed copy keeps it as it is; any other copy goes in through a
    // temporary renamed over the old file, which is safe while that file runs.
    if (!fs::equivalent(source, target, error)) {
        // The temporary lies in the target's own directory so that the rename stays within one
        // file system, where it replaces the old name in one step. The process id keeps two setups
        // running at the same time from writing to the same temporary.
        const fs::path temporary = bin_dir / fmt::format(".drelm-acme.{}.tmp", ::getpid());
        // On a first installation the target does not exist yet, and equivalent then returns false
        // and may set the error. That only means "not the same file", so it is dropped before the
        // copy.
        error.clear();
        fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, error);
        if (error) return base::Err(io_error(error, temporary));
        // The mode is set before the rename, so the target name does not stand for a new file that
        // cannot be executed yet.
        fs::permissions(temporary, static_cast<fs::perms>(0755), error);
        if (!error) fs::rename(temporary, target, error);
        // Reached with a failed mode change or a failed rename. The removal gets an error code of
        // its own, because sharing the variable would overwrite the cause that is reported next.
        if (error) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return base::Err(io_error(error, target));
        }
    }
    // For a fresh copy this repeats the mode it already has. It matters when the setup runs from
    // the installed copy, which skipped the block above.
    error.clear();
    fs::permissions(target, static_cast<fs::perms>(0755), error);
    if (error) return base::Err(io_error(error, target));
    run.done("Binary installed to " + target.string());
    return {};
}

// Failing to write a file or to build the units ends the step with an error, while a systemctl
// call that fails leaves a warning and the step goes on.
StepResult install_service(SetupRun& run) {
    run.header(8, "Installing systemd service...");
    const bool root = run.env.running_as_root;
    const WizardAnswers& a = run.answers;
    // Written ahead of the root check, so both kinds of installation get it. The name has to match
    // the EnvironmentFile= path that build_service_units derives from the same directory.
    if (auto written = write_environment_file(run.state_dir / "drelm-acme.env", run.passphrase.view(), run.dashboard_user,
                                              run.dashboard_password.view());
        !written)
        return base::Err(file_error_text(written.error()));

    ServiceUnitValues values;
    values.executable = installed_executable(run).string();
    values.directory = run.state_dir.string();
    values.port = a.acme_port;
    // Start-up reads an IPv6 listen address in brackets, as a URL writes it.
    values.bind = url_host(a.bind_address);
    values.external_url = external_url(a.external_hostname, a.acme_port);
    // A refused value ends the step before a unit file is written. The span below views the first
    // three entries of the array inside this result, so the result has to outlive the loops and
    // the array has to keep its order; the renewal pair comes after them and is not written here.
    auto built = build_service_units(values, run.dashboard_user);
    if (!built) return base::Err(std::move(built).error());
    // The server unit and the CRL service with its timer.
    const std::span<const UnitFile> units(built->data(), 3);

    // Without root the unit directory is left alone: the files go to the state directory and the
    // step still succeeds.
    if (!root) {
        run.warning("Not running as root - skipping systemd service");
        run.line();
        run.line("       To install service later, run as root:");
        run.line("         sudo " + run.env.running_executable.string() + " --install-service -s " + run.state_dir.string());
        for (const UnitFile& unit : units) DRELM_TRY_VOID(write_whole(run.state_dir / unit.name, unit.text));
        run.done("Service files saved to " + run.state_dir.string() + " for manual installation");
        return {};
    }
    for (const UnitFile& unit : units) {
        const fs::path path = run.env.unit_directory / unit.name;
        DRELM_TRY_VOID(write_whole(path, unit.text));
        run.done("Created " + path.string());
    }
    // systemd has to read the new files before it can enable them, so the reload comes first.
    systemctl(run, {"daemon-reload"});
    if (systemctl(run, {"enable", "drelm-acme.service"})) run.done("Enabled drelm-acme.service");
    // The timer is enabled rather than the CRL service, whose text has no [Install] section and
    // which runs when the timer fires.
    if (systemctl(run, {"enable", "drelm-acme-crl.timer"}))
        run.done("Enabled drelm-acme-crl.timer (CRL updates every 6h, 7-day lifetime)");
    return {};
}

// Returns no result: a missing certificate or a store that refuses it gives a warning with advice,
// and the setup goes on.
void install_trust(SetupRun& run) {
    if (!run.answers.trust_ca) {
        run.header(9, "Skipping CA trust installation", true);
        return;
    }
    run.header(9, "Installing CA trust...");
    const fs::path root = run.ca_dir / "root.crt";
    if (!path_present(root)) {
        run.warning("CA certificate not found, skipping trust installation");
        return;
    }
    std::fflush(run.env.out);
    if (auto installed = install_ca_trust(root, run.env.trust_stores); !installed) {
        run.warning("Could not install CA trust: " + installed.error());
        run.detail("Manual installation: copy " + root.string() + " to system trust store");
        return;
    }
    run.done("CA added to system trust store");
    run.detail("ACME clients can now connect without SSL warnings");
}

// Changes nothing on disk, because the UI is part of the executable that step 7 installed.
// "<hostname>" is printed literally, for the reader to fill in.
void describe_admin_ui(SetupRun& run) {
    if (!run.answers.admin_ui) {
        run.header(10, "Skipping Admin UI installation", true);
        return;
    }
    run.header(10, "Installing Admin Web UI...");
    run.done("Admin Web UI is embedded in the ACME server binary");
    run.detail(fmt::format("Access at: https://<hostname>:{}/admin (mTLS required)", run.answers.admin_ui_port));
}

void configure_reverse_proxy(SetupRun& run) {
    const WizardAnswers& a = run.answers;
    if (!a.configure_proxy) {
        run.header(11, "Skipping proxy configuration", true);
        return;
    }
    // The choice is optional and is dereferenced below, so without one the step ends here, before
    // its header is printed.
    if (!a.web_server) return;
    run.header(11, "Configuring " + std::string(display_name(*a.web_server)) + " reverse proxy...");
    std::fflush(run.env.out);
    const ProxySettings settings{run.state_dir, a.external_hostname, a.acme_port};
    if (auto configured = write_reverse_proxy_config(*a.web_server, settings); !configured) {
        run.warning("Could not configure proxy: " + configured.error());
        return;
    }
    run.done("Reverse proxy configured");
}

// Tightens the key directories first and writes the CA_LOCKED marker last; a marker that cannot be
// written gives a warning, not an error.
void lock_down(SetupRun& run) {
    for (const char* name : {"ca", "tls", "admin"}) {
        const fs::path directory = run.state_dir / name;
        // 0700 leaves the directory to its owner alone. A directory this installation does not
        // have is skipped.
        if (path_present(directory)) (void)common::set_file_mode(directory, 0700);
    }
    if (auto written = write_whole(run.state_dir / "CA_LOCKED", ca_locked_text(base::UtcTime::now())); !written) {
        // The warning goes to the error stream, so the buffered normal output is sent first to
        // keep the lines in order.
        std::fflush(run.env.out);
        write_line(run.env.err, "  " + styled("!", Colour::Yellow) + " Warning: Failed to create CA_LOCKED: " + written.error());
        return;
    }
    run.line("  " + styled("✓", Colour::Green) + " CA locked down (CA_LOCKED created -- drelm-shell modifications blocked)");
}

// Prints the result and, as root, offers to start what step 8 enabled. Only a question that fails
// is an error here; answering no, or a start that fails, still ends the step normally.
StepResult print_summary(SetupRun& run) {
    const WizardAnswers& a = run.answers;
    const std::string state_dir = run.state_dir.string();
    const std::string executable = installed_executable(run).string();
    const std::string rule = styled(repeat("═", 62), Colour::Green);
    run.header(12, "Setup complete!");
    run.line();
    run.line(rule);
    run.line(styled("                      SETUP COMPLETE!", Colour::Green, Style::Bold));
    run.line(rule);
    run.line();
    section(run, "Installation Summary:");
    run.line();
    value_line(run, "Install Path:", state_dir);
    value_line(run, "Binary:", executable);
    value_line(run, "CA Files:", state_dir + "/ca/");
    run.line();
    section(run, "ACME Directory URL:");
    run.line(fmt::format("    https://{}:{}/directory", a.external_hostname, a.acme_port));
    run.line();
    section(run, "Trust this CA:");
    run.line("    Distribute: " + state_dir + "/ca/root.crt");
    run.line();
    // Without root no unit was installed, so the summary closes with the command line to run by
    // hand and makes no offer to start. The host is written in the same form as in the server
    // unit.
    if (!run.env.running_as_root) {
        section(run, "To start manually:");
        run.line(fmt::format("    {} -s {} --port {} --host {}", executable, state_dir, a.acme_port, url_host(a.bind_address)));
        run.line();
        return {};
    }
    section(run, "Service Commands:");
    run.line("    sudo systemctl start drelm-acme      # Start server");
    run.line("    sudo systemctl stop drelm-acme       # Stop server");
    run.line("    sudo systemctl status drelm-acme     # Check status");
    run.line("    sudo journalctl -u drelm-acme -f     # View logs");
    run.line();
    run.line("  CRL updates will run automatically every 6 hours (CRL lifetime: 7 days).");
    run.line();
    if (run.assume_yes) {
        run.auto_accepted("Start the service now");
    } else {
        std::fflush(run.env.out);
        auto start = run.env.prompter.confirm("Start the service now?", true);
        // Two levels: `start` tells whether the question could be asked, `*start` holds the
        // answer.
        if (!start) return base::Err(start.error().to_string());
        if (!*start) return {};
    }
    // Both results are stored before they are combined. Calling systemctl twice inside one &&
    // would skip the timer whenever the server does not start.
    const bool service = systemctl(run, {"start", "drelm-acme.service"});
    const bool timer = systemctl(run, {"start", "drelm-acme-crl.timer"});
    if (service && timer) {
        run.line();
        run.line("  " + styled("✓", Colour::Green) + " Service started!");
        run.line();
    }
    // The report is for the operator to read; its exit status says nothing more.
    std::fflush(run.env.out);
    (void)run.env.run_program({"systemctl", "status", "drelm-acme.service", "--no-pager", "-l"});
    return {};
}

}  // namespace drelm::acme::setup::steps
