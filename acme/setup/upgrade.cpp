/*
 * Upgrades an installation in place from the program that is now running. After showing a plan and
 * asking for consent, it stops the service, keeps a copy of the installed binary, puts the running
 * executable in its place, rewrites the main unit file and starts the service again. The steps
 * share the installation's paths and flags, and the first one to return an error ends the run.
 * Console output, root status, the unit directory and systemctl come in through the environment,
 * so they can be replaced.
 */
#include "acme/setup/upgrade.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "acme/setup/child_process.hpp"
#include "acme/setup/command_output.hpp"
#include "acme/setup/systemd_units.hpp"
#include "acme/setup/installation_files.hpp"
#include "base/file.hpp"
#include "base/json_file.hpp"

namespace drelm::acme::setup {
namespace {

namespace fs = std::filesystem;
using certinspect::Colour;
using certinspect::Style;

// Serves the printed paths and also the executable and directory values put into the unit.
std::string lossy(const fs::path& path) { return *bytes_to_string_lossy(base::as_bytes(path.native())); }

// Replaces `target` with the bytes of `source` and the given mode through a temporary beside it.
WizardResult copy_through_temporary(const fs::path& source, const fs::path& target, mode_t mode) {
    auto bytes = base::read_file(source);
    if (!bytes) return base::Err(bytes.error().to_string());
    auto written = base::write_file_atomically(target, base::as_bytes(*bytes), {.mode = mode});
    if (!written) return base::Err(written.error().to_string());
    return {};
}

// Lives for one run and keeps references to its two arguments, so both must outlive it.
class Upgrade {
public:
    Upgrade(const InstallationInfo& installation, const UpgradeEnvironment& environment)
        : info_(installation), env_(environment), bin_(installation.path / "bin"),
          installed_(bin_ / "drelm-acme"), backup_copy_(bin_ / "drelm-acme.backup") {}

    WizardResult run() {
        line();
        line(styled("DRELM ACME Upgrade", Colour::Cyan, Style::Bold));
        line(styled("══════════════════", Colour::Cyan));
        line();
        line("  " + styled("Upgrade Plan:", Colour::Yellow));
        for (const std::string_view step :
             {"    1. Stop running service (if active)", "    2. Backup current binary", "    3. Install new binary",
              "    4. Update systemd service files", "    5. Restart service"})
            line(step);
        line();
        tick(2, "CA data and certificates will be preserved.");
        tick(2, "Configuration will be preserved.");
        line();
        // The plan must be on screen before the question appears. Nothing more is written before
        // the answer, so the error return below needs no flush of its own.
        std::fflush(env_.out);

        Prompter prompter = env_.prompter;
        auto proceed = prompter.confirm("Proceed with upgrade?", true);
        if (!proceed) return base::Err(proceed.error().to_string());
        // Declining is a normal outcome and returns success, as does the missing-root case below.
        // Both leave before any step has changed the system.
        if (!*proceed) {
            line();
            line("  Upgrade cancelled.");
            return flushed({});
        }

        line();
        if (!env_.running_as_root) {
            cross(2, "Root privileges required for upgrade");
            line("  The upgrade needs to stop/start services and write to system directories.");
            line();
            line("  Try: sudo /usr/local/bin/drelm-acme");
            return flushed({});
        }

        stop_service();
        // Must come before the install step, which overwrites the only file this copy can be made
        // from.
        if (auto kept = keep_installed_copy(); !kept) return flushed(std::move(kept));
        if (auto installed = install_running_executable(); !installed) return flushed(std::move(installed));
        if (auto unit = update_unit(); !unit) return flushed(std::move(unit));
        if (auto started = start_service(); !started) return flushed(std::move(started));

        line();
        line(fmt::format("  {} Upgrade complete!", styled("✓", Colour::Green, Style::Bold)));
        line();
        line("  New binary: " + lossy(installed_));
        // Looks at the disk, not at this run's second step, so a backup left by an earlier upgrade
        // is listed too.
        if (path_present(backup_copy_)) line("  Backup:     " + lossy(backup_copy_));
        line();
        return flushed({});
    }

private:
    void line(std::string_view text = {}) { write_line(env_.out, text); }
    void tick(int indent, std::string_view text) {
        line(fmt::format("{}{} {}", std::string(static_cast<std::size_t>(indent), ' '), green_tick(), text));
    }
    void cross(int indent, std::string_view text) {
        line(fmt::format("{}{} {}", std::string(static_cast<std::size_t>(indent), ' '), red_cross(), text));
    }
    // Wraps the returns that follow written lines, so buffered text appears before the caller acts
    // on the result.
    WizardResult flushed(WizardResult result) {
        std::fflush(env_.out);
        return result;
    }
    // Flushes so that the step's heading is visible while its work is still going on.
    void announce(std::string_view text) {
        line(text);
        std::fflush(env_.out);
    }

    // Goes by the flag recorded in the installation info and does not ask systemd again.
    void stop_service() {
        if (!info_.service_running) {
            line("  [1/5] Service not running, skipping stop");
            return;
        }
        announce("  [1/5] Stopping service...");
        (void)env_.run_systemctl({"stop", "drelm-acme.service"});
        tick(7, "Service stopped");
    }

    // Finding no installed binary is not an error, so the upgrade also works when bin is empty.
    WizardResult keep_installed_copy() {
        struct stat status {};
        if (::stat(installed_.c_str(), &status) != 0) {
            line("  [2/5] No existing binary to backup");
            return {};
        }
        announce("  [2/5] Backing up current binary...");
        // The mask keeps the permission and special bits and drops the file type: 0100755 becomes
        // 0755.
        DRELM_TRY_VOID(copy_through_temporary(installed_, backup_copy_, status.st_mode & 07777));
        tick(7, "Backup created");
        return {};
    }

    WizardResult install_running_executable() {
        announce("  [3/5] Installing new binary...");
        auto running = env_.executable_path();
        if (!running) return base::Err(std::move(running).error());
        std::error_code error;
        // Creates bin when it is absent; an existing directory is not an error.
        fs::create_directories(bin_, error);
        if (error) return base::Err(fmt::format("I/O error: {}", error.message()));
        // Read whole before the rename: when the running file is the installed one, it is
        // replaced by a copy of itself and the running process keeps the old inode.
        DRELM_TRY_VOID(copy_through_temporary(*running, installed_, 0755));
        tick(7, "New binary installed");
        return {};
    }

    // Only the main service unit is rewritten; the CRL and renewal units stay as they are. The
    // daemon-reload must come after the write and before the start step, or systemd would start
    // the service from the old definition.
    WizardResult update_unit() {
        if (!info_.service_installed) {
            line("  [4/5] No systemd service to update");
            return {};
        }
        announce("  [4/5] Updating systemd service...");
        ServiceUnitValues values;
        const fs::path config = info_.path / "acme-config.json";
        // Without a config file the defaults in the values apply, but a file that is present and
        // cannot be read or parsed ends the upgrade.
        if (path_present(config)) {
            auto document = base::read_json_file(config);
            if (!document) return base::Err(document.error().to_string());
            values = service_values_from_config(*document);
        }
        // Set after the config is read, because the assignment above replaces the whole struct and
        // would discard them.
        values.executable = lossy(installed_);
        values.directory = lossy(info_.path);
        // The same unit as the setup's and --install-service's, EnvironmentFile= included: the
        // upgraded service still has to unlock the lockbox.
        auto units = build_service_units(values);
        if (!units) return base::Err(std::move(units).error());
        const UnitFile& service = units->front();
        auto written = base::write_file_atomically(env_.unit_directory / service.name, base::as_bytes(service.text),
                                                   {.mode = 0644});
        if (!written) return base::Err(written.error().to_string());
        (void)env_.run_systemctl({"daemon-reload"});
        tick(7, "Service file updated");
        return {};
    }

    // Depends on the service being installed, not on it having run before, so a stopped service is
    // started as well. Failing to run systemctl is an error; a start that systemctl reports as
    // failed is only shown, and the upgrade still completes.
    WizardResult start_service() {
        if (!info_.service_installed) {
            line("  [5/5] No service to start");
            return {};
        }
        announce("  [5/5] Starting service...");
        auto status = env_.run_systemctl({"start", "drelm-acme.service"});
        if (!status) return base::Err(std::move(status).error());
        // The status is a raw wait status: exit code 1 arrives as 256 and needs decoding, and
        // death by a signal also counts as a failed start.
        if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            tick(7, "Service started");
        else
            cross(7, "Failed to start service - check logs with: journalctl -u drelm-acme");
        return {};
    }

    const InstallationInfo& info_;
    const UpgradeEnvironment& env_;
    // Must stay declared ahead of the two paths below, which are initialised from it; members are
    // initialised in declaration order.
    fs::path bin_;
    fs::path installed_;
    fs::path backup_copy_;
};

}  // namespace

UpgradeEnvironment UpgradeEnvironment::system(Prompter prompter) {
    return UpgradeEnvironment{
        .prompter = prompter,
        .out = stdout,
        .running_as_root = ::geteuid() == 0,
        .unit_directory = fs::path(kSystemdUnitDirectory),
        // The running file itself, also when its path has been replaced or removed since it
        // started (a second upgrade in one menu run from bin/drelm-acme).
        .executable_path = []() -> base::Result<fs::path, std::string> { return fs::path("/proc/self/exe"); },
        .run_systemctl = [](std::vector<std::string> arguments) {
            // Puts the program name in front, so "stop" and "drelm-acme.service" run as "systemctl
            // stop drelm-acme.service".
            arguments.insert(arguments.begin(), "systemctl");
            return run_attached(arguments);
        },
    };
}

WizardResult upgrade_installation(const InstallationInfo& installation, const UpgradeEnvironment& environment) {
    return Upgrade(installation, environment).run();
}

}  // namespace drelm::acme::setup
