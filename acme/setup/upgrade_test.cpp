/*
 * Runs upgrade_installation inside a scratch directory and checks what it leaves behind: file
 * contents and modes, the service unit, the recorded systemctl calls and the text on the screen.
 * UpgradeRun lays out the installation and the downloaded executable in its constructor, where the
 * typed keys are fixed too. A test then changes files or public members such as info, running and
 * environment, and calls run(), which hands their current values to the upgrade. The cases cover
 * the full course, an upgrade from the installed file itself, a refusal, a declined question, a
 * failure halfway and the skipped steps.
 */
#include "acme/setup/upgrade.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "acme/setup/testing/pty_session.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/temp_dir_test.hpp"

namespace drelm::acme::setup {
namespace {

namespace fs = std::filesystem;
using base::testing::ScratchDir;

InstallationInfo installed_and_running(const fs::path& path) {
    InstallationInfo info;
    info.path = path;
    info.initialized = info.service_installed = info.service_running = true;
    return info;
}

// An installation with an installed executable and a unit, the upgrade run on a pseudo-terminal
// into which `keys` were typed, with systemctl recorded instead of run.
struct UpgradeRun {
    // Members are initialised in declaration order: install and running are built from dir, and
    // info from install, so dir has to stay first. Destruction runs the other way, so the
    // directory outlives everything that points into it.
    ScratchDir dir;
    fs::path install = dir / "opt" / "drelm-acme";
    fs::path running = dir / "download" / "drelm-acme";
    testing::Session session;
    testing::Questions screen;
    std::vector<std::vector<std::string>> systemctl_calls;
    InstallationInfo info = installed_and_running(install);
    UpgradeEnvironment environment;

    // The end-of-file character makes a question the keys do not answer fail instead of waiting
    // for ever. A terminal in line mode takes it as end of input only at the start of a line, so
    // keys should end with a line feed.
    explicit UpgradeRun(const std::string& keys) : session(keys + "\x04") {
        // Mode 0750 differs from the 0755 of a newly installed executable, so the backup's mode
        // shows where it was taken from.
        dir.write("opt/drelm-acme/bin/drelm-acme", "old executable");
        ::chmod((install / "bin" / "drelm-acme").c_str(), 0750);
        dir.write("opt/drelm-acme/acme-config.json", R"({"port": 8443, "bind": "127.0.0.1"})");
        dir.write("opt/drelm-acme/ca/root.crt", "ROOT");
        dir.write("download/drelm-acme", "new executable");
        fs::create_directories(dir / "units");
        // The lambdas capture this, so an UpgradeRun must stay where it was constructed. The
        // executable's path is read from running at the time of the call, which lets a test point
        // it elsewhere before run().
        environment = UpgradeEnvironment{
            .prompter = session.prompter,
            .out = screen.stream(),
            .running_as_root = true,
            .unit_directory = dir / "units",
            .executable_path = [this]() -> base::Result<fs::path, std::string> { return running; },
            .run_systemctl = [this](std::vector<std::string> arguments) -> base::Result<int, std::string> {
                systemctl_calls.push_back(std::move(arguments));
                // A wait status of 0 means a normal exit with code 0, so each recorded call counts
                // as a success.
                return 0;
            },
        };
    }

    WizardResult run() { return upgrade_installation(info, environment); }
    std::string unit() { return dir.read_text("units/drelm-acme.service"); }
};

// Files made with the umask 022, so that the modes compared are the ones set on purpose.
class Upgrade : public base::testing::TempDirTest {};

TEST_F(Upgrade, InstallsTheRunningExecutableKeepsTheOldOneAndWritesTheSetupsUnit) {
    // An empty line takes the question's default, which is to go ahead.
    UpgradeRun run("\n");
    const WizardResult result = run.run();
    ASSERT_TRUE(result.has_value()) << result.error();

    EXPECT_EQ(run.dir.read_text("opt/drelm-acme/bin/drelm-acme"), "new executable");
    EXPECT_EQ(mode_of(run.install / "bin" / "drelm-acme"), 0755u);
    EXPECT_EQ(run.dir.read_text("opt/drelm-acme/bin/drelm-acme.backup"), "old executable");
    // The backup keeps the old file's own mode; a plain new file under the umask 022 would have
    // come out as 0644.
    EXPECT_EQ(mode_of(run.install / "bin" / "drelm-acme.backup"), 0750u);

    const std::string unit = run.unit();
    // The line feeds on both sides make this match a whole line of the unit. The "-" before the
    // path tells systemd to start the service even when the environment file does not exist.
    EXPECT_NE(unit.find("\nEnvironmentFile=-" + run.install.native() + "/drelm-acme.env\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecStart=" + run.install.native() + "/bin/drelm-acme -s " + run.install.native() +
                        " --port 8443 --host 127.0.0.1 --external-url https://localhost:6446\n"),
              std::string::npos)
        << unit;
    // The order matters: daemon-reload has to come after the unit is written and before the start,
    // or systemd would start the service from the unit it had loaded earlier.
    EXPECT_EQ(run.systemctl_calls, (std::vector<std::vector<std::string>>{
                                       {"stop", "drelm-acme.service"}, {"daemon-reload"}, {"start", "drelm-acme.service"}}));

    const std::string shown = run.screen.text();
    for (const std::string_view expected :
         {"  [1/5] Stopping service...\n       \x1b[32m✓\x1b[0m Service stopped\n",
          "  [2/5] Backing up current binary...\n       \x1b[32m✓\x1b[0m Backup created\n",
          "  [5/5] Starting service...\n       \x1b[32m✓\x1b[0m Service started\n",
          "  \x1b[1;32m✓\x1b[0m Upgrade complete!\n"})
        EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
    EXPECT_TRUE(shown.ends_with("  New binary: " + run.install.native() + "/bin/drelm-acme\n  Backup:     " +
                                run.install.native() + "/bin/drelm-acme.backup\n\n"))
        << shown;
}

// Run from the installed file itself, the upgrade replaces it by a whole copy of itself.
TEST_F(Upgrade, FromTheInstalledExecutableItselfTheFileStaysWhole) {
    UpgradeRun run("y\n");
    // Source and target are now one file. Opening the target for writing in place would empty the
    // source before it was read; the temporary renamed over it avoids that.
    run.running = run.install / "bin" / "drelm-acme";
    const WizardResult result = run.run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(run.dir.read_text("opt/drelm-acme/bin/drelm-acme"), "old executable");
    EXPECT_EQ(run.dir.read_text("opt/drelm-acme/bin/drelm-acme.backup"), "old executable");
    // The file copied from had mode 0750, so 0755 is set by the upgrade and not inherited from the
    // source.
    EXPECT_EQ(mode_of(run.install / "bin" / "drelm-acme"), 0755u);
}

TEST_F(Upgrade, AsAnotherUserOnlyTheRefusalIsShownAndNothingIsTouched) {
    UpgradeRun run("\n");
    // The refusal has to come before the first step: no stop is recorded and no backup appears,
    // although the typed line would have accepted the question.
    run.environment.running_as_root = false;
    const WizardResult result = run.run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(run.screen.text().ends_with(
        "\n  \x1b[31m✗\x1b[0m Root privileges required for upgrade\n"
        "  The upgrade needs to stop/start services and write to system directories.\n"
        "\n  Try: sudo /usr/local/bin/drelm-acme\n"))
        << run.screen.text();
    EXPECT_TRUE(run.systemctl_calls.empty());
    EXPECT_EQ(run.dir.read_text("opt/drelm-acme/bin/drelm-acme"), "old executable");
    EXPECT_FALSE(fs::exists(run.install / "bin" / "drelm-acme.backup"));
}

TEST_F(Upgrade, DeclinedItChangesNothing) {
    UpgradeRun run("n\n");
    const WizardResult result = run.run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(run.screen.text().ends_with("\n  Upgrade cancelled.\n")) << run.screen.text();
    // The question precedes the service stop, so declining leaves a running service running.
    EXPECT_TRUE(run.systemctl_calls.empty());
}

// A malformed configuration stops the upgrade at the unit; the service stopped before stays
// stopped and no unit is written.
TEST_F(Upgrade, AMalformedConfigurationEndsItBeforeTheUnitIsWritten) {
    UpgradeRun run("\n");
    run.dir.write("opt/drelm-acme/acme-config.json", "{not json");
    const WizardResult result = run.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("JSON error"), std::string::npos) << result.error();
    // Neither daemon-reload nor start follows the stop, since the error returns from the step
    // between them.
    EXPECT_EQ(run.systemctl_calls, (std::vector<std::vector<std::string>>{{"stop", "drelm-acme.service"}}));
    EXPECT_FALSE(fs::exists(run.dir / "units" / "drelm-acme.service"));
    // The executable is replaced in step 3, before the configuration is read for the unit, and the
    // error does not roll that back.
    EXPECT_EQ(run.dir.read_text("opt/drelm-acme/bin/drelm-acme"), "new executable");
}

TEST_F(Upgrade, WithoutAUnitOrAnInstalledExecutableThoseStepsAreSkipped) {
    UpgradeRun run("\n");
    // Steps 1, 4 and 5 depend on these two flags, whereas step 2 looks for the file removed below.
    // The numbering stays at five, with a line for each skipped step.
    run.info.service_installed = false;
    run.info.service_running = false;
    fs::remove(run.install / "bin" / "drelm-acme");
    const WizardResult result = run.run();
    ASSERT_TRUE(result.has_value()) << result.error();
    const std::string shown = run.screen.text();
    for (const std::string_view expected :
         {"  [1/5] Service not running, skipping stop\n", "  [2/5] No existing binary to backup\n",
          "  [4/5] No systemd service to update\n", "  [5/5] No service to start\n"})
        EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
    // The closing summary names a backup only when one was made.
    EXPECT_EQ(shown.find("  Backup:"), std::string::npos);
    EXPECT_FALSE(fs::exists(run.dir / "units" / "drelm-acme.service"));
    EXPECT_TRUE(run.systemctl_calls.empty());
}

}  // namespace
}  // namespace drelm::acme::setup
