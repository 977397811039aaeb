/*
 * Runs the uninstall command against a pretend machine in a scratch directory and checks what it
 * prints, which programs it starts, what it logs and which files are left. The tests of the whole
 * command build a Machine, place the files their case needs and call run(), which types the
 * answers into a pseudo-terminal, records programs instead of starting them and returns an
 * Outcome. step_lines() then cuts the output down to the numbered steps. The answers have to be
 * complete before the command starts, because nobody types while it runs.
 */
#include "acme/cli/uninstall_command.hpp"

#include <pty.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::cli {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using base::testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::string_view kTarget = "drelm_acme::commands";

// A machine in a scratch directory: its unit, trust-store and proxy directories, and an
// installation holding acme-config.json.
struct Machine {
    // Declared first because the initializers of the members below build their paths from it, and
    // members are initialized in order of declaration.
    ScratchDir root{"drelm-uninstall"};
    fs::path state = root / "state";
    // These are only names: nothing below `units`, `debian`, `redhat`, `nginx` or `caddy` exists
    // until a test puts a file there, so a fresh Machine has no units, no trusted certificate and
    // no proxy site.
    MachinePaths paths{
        .systemd_units = root / "units",
        .trust_store_copies = {root / "debian" / "drelm-ca.crt", root / "redhat" / "drelm-ca.crt"},
        .proxy_site_files = {root / "nginx" / "enabled", root / "nginx" / "available", root / "caddy" / "site"},
    };

    // The configuration file makes `state` count as an installation, so the command gets past its
    // check. Tests that need a refusal or another marker remove it first.
    Machine() {
        fs::create_directories(state);
        put(state / "acme-config.json");
    }
    // Creates the parent directories as well, so a test can name a file in a directory that does
    // not exist yet.
    static void put(const fs::path& file) {
        fs::create_directories(file.parent_path());
        base::testing::write_text(file, "x");
    }
    fs::path unit(std::string_view name) const { return paths.systemd_units / name; }
};

// What a run printed and ran. The answers are typed into a pseudo-terminal beforehand.
struct Outcome {
    // Starts as success and is overwritten by run() with what run_uninstall() returned.
    base::Result<void, DispatchError> result = base::Ok{};
    std::vector<std::string> lines;     // standard output, colour and the clear sequence left out
    std::vector<std::string> commands;  // the programs run, with their arguments
};

// The lines of `text` without carriage returns and escape sequences (ESC "[", digits and ";",
// a final letter).
std::vector<std::string> plain_lines(const std::string& text) {
    std::string plain;
    // Works byte by byte, so the UTF-8 bytes of the bullets and check marks are copied unchanged.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            // For ESC "[2J" this lands on the `2`, the inner loop stops at the `J`, and the outer
            // loop's increment steps over it, so nothing of the sequence is copied.
            i += 2;
            while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
            continue;
        }
        plain += text[i];
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Empty lines are kept, but text after the last newline is dropped: "a\n\nb" gives "a" and "".
    // Output is therefore seen by the tests only once its line has been ended.
    for (std::size_t end; (end = plain.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(plain.substr(start, end - start));
    return lines;
}

// Runs the command on `machine` with `answers` as the operator's typing. Programs whose name is in
// `unstartable` fail to start; the others report exit status 0. The directory is always passed in,
// so the question for it plays no part here.
Outcome run(const Machine& machine, std::string_view answers, std::set<std::string> unstartable = {}) {
    int typist = -1, reader = -1;
    // `typist` is the controlling side and `reader` the terminal the prompter reads. A failed
    // setup aborts, since googletest's fatal assertions cannot be used in a function that returns
    // a value.
    if (::openpty(&typist, &reader, nullptr, nullptr, nullptr) != 0) std::abort();
    // The terminal keeps the typed text until it is read, so all answers can be written ahead.
    // With the default settings a newline ends a line and the byte 0x04 at the start of a line
    // means end of input.
    if (::write(typist, answers.data(), answers.size()) != static_cast<ssize_t>(answers.size())) std::abort();
    char* out_buffer = nullptr;
    std::size_t out_size = 0;
    std::FILE* out = ::open_memstream(&out_buffer, &out_size);
    // The prompter gets a stream of its own, so what it writes there does not mix with the lines
    // the tests compare.
    std::FILE* questions = std::tmpfile();

    // From here on `run` names the outcome and hides the function. It must outlive the session,
    // whose program runner refers to it.
    Outcome run;
    UninstallSession session{
        .out = out,
        .prompter = setup::Prompter(reader, questions),
        .paths = machine.paths,
        .run_program = [&](const std::vector<std::string>& argv) -> base::Result<int, std::string> {
            // Joins the arguments with single spaces, so {"systemctl", "stop", "x"} is recorded as
            // "systemctl stop x".
            std::string line;
            for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
            // Recorded before the check below, so `commands` also holds the programs that could
            // not be started.
            run.commands.push_back(line);
            if (unstartable.contains(argv[0])) return base::Err(std::string("No such file or directory"));
            return 0;
        },
    };
    run.result = run_uninstall(machine.state, session);
    // A memory stream settles its buffer and size only on a flush or close, so it has to be closed
    // before the two are read.
    std::fclose(out);
    run.lines = plain_lines(std::string(out_buffer, out_size));
    // The buffer was allocated by open_memstream and belongs to the caller, even after the stream
    // is closed.
    std::free(out_buffer);
    std::fclose(questions);
    ::close(typist);
    ::close(reader);
    return run;
}

// The lines after the second confirmation, which are those of the five steps.
std::vector<std::string> step_lines(const Outcome& run) {
    // When the first step was never announced, `first` is the end and the result is empty, which
    // makes the comparisons in the tests fail rather than read stray lines.
    const auto first = std::find(run.lines.begin(), run.lines.end(), "  [1/5] Stopping services...");
    return {first, run.lines.end()};
}

TEST(UninstallMarkers, OnlyTheConfigurationTheKeyStoreOrTheCaMarkAnInstallation) {
    struct Case {
        std::vector<const char*> files;
        bool installation;
    };
    // A trailing slash asks for a directory, anything else for a file. The last case holds near
    // misses: `keystore.db-wal` and `ca.bak/` show that the names must match exactly and not just
    // begin alike.
    const Case cases[] = {
        {{"acme-config.json"}, true}, {{"keystore.db"}, true}, {{"ca/"}, true},
        // Whatever the type: a `ca` file counts as well as a directory.
        {{"ca"}, true},
        {{}, false}, {{"orders/", "accounts/", "drelm-acme.env", "keystore.db-wal", "ca.bak/"}, false},
    };
    for (const Case& c : cases) {
        // A fresh directory for each case, so that a marker from one cannot make the next pass.
        ScratchDir dir;
        std::string names;
        for (const std::string name : c.files) {
            names += name + " ";
            if (name.ends_with('/'))
                fs::create_directories(dir / name);
            else
                dir.write(name, "x");
        }
        SCOPED_TRACE(names);
        EXPECT_EQ(holds_installation(dir.path()), c.installation);
    }
}

TEST(Uninstall, ADirectoryWithoutAnInstallationIsRefusedBeforeAnyQuestion) {
    Machine machine;
    fs::remove(machine.state / "acme-config.json");
    Machine::put(machine.state / "orders" / "o.json");
    Machine::put(machine.unit("drelm-acme.service"));
    // The answers would consent to everything, so the refusal can only come from the check of the
    // directory, not from a missing confirmation.
    const Outcome refused = run(machine, "y\nDELETE\n");
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error().debug_text(),
              "\"" + machine.state.native() +
                  " holds no DRELM ACME installation (no acme-config.json, keystore.db or ca/); nothing was removed\"");
    EXPECT_THAT(refused.commands, IsEmpty());
    EXPECT_TRUE(fs::exists(machine.state / "orders" / "o.json"));
    // The unit file is outside the refused directory and has to survive as well: the check comes
    // before any of the steps.
    EXPECT_TRUE(fs::exists(machine.unit("drelm-acme.service")));
}

TEST(Uninstall, TheInventoryListsOnlyWhatExists) {
    struct Case {
        std::vector<std::string> dirs;
        std::vector<std::string> listed;
    };
    // Both cases share this machine, so entries add up: the second one still has `keystore.db` and
    // `orders` from the first.
    Machine machine;
    const std::string d = machine.state.native();
    // Without this the first case would list the configuration file too. `keystore.db` then marks
    // the installation instead, and the expected lines show that it gets no entry of its own.
    fs::remove(machine.state / "acme-config.json");
    const Case cases[] = {
        {{"keystore.db", "orders"}, {"    • " + d + "/orders/"}},
        {{"ca", "accounts", "orders", "acme-config.json"},
         {"    • " + d + "/ca/", "      ↳ Private keys, certificates, CA configuration", "    • " + d + "/acme-config.json",
          "    • " + d + "/accounts/", "      ↳ ACME account data", "    • " + d + "/orders/"}},
    };
    for (const Case& c : cases) {
        for (const std::string& name : c.dirs) fs::create_directories(machine.state / name);
        // Saying no to the first question leaves everything in place for the next case. Cancelling
        // counts as success, not as an error.
        const Outcome cancelled = run(machine, "n\n");
        ASSERT_TRUE(cancelled.result.has_value());
        // Comparison starts at the heading, so whatever is printed above it is not pinned down
        // here.
        const auto at = std::find(cancelled.lines.begin(), cancelled.lines.end(), "  The following will be PERMANENTLY removed:");
        ASSERT_NE(at, cancelled.lines.end());
        std::vector<std::string> expected = {"  The following will be PERMANENTLY removed:", ""};
        expected.insert(expected.end(), c.listed.begin(), c.listed.end());
        expected.insert(expected.end(), {"", "  WARNING: This action cannot be undone!",
                                         "  All CA keys and certificates will be lost!", "", "", "Uninstall cancelled."});
        // The whole rest of the output is compared, so an extra entry or a different order fails.
        // The order is fixed by the command: `ca` comes before `acme-config.json` although
        // `accounts` and `orders` were created in between.
        EXPECT_EQ(std::vector<std::string>(at, cancelled.lines.end()), expected);
    }
}

TEST(Uninstall, TheRenewalAndBackupUnitsAreStoppedAndRemovedWhenPresent) {
    const std::vector<std::string> main_units = {
        "systemctl stop drelm-acme.service", "systemctl stop drelm-acme-crl.timer",
        "systemctl disable drelm-acme.service", "systemctl disable drelm-acme-crl.timer"};
    {
        // None of them: the service and the CRL timer only, whether their files are there or not.
        Machine machine;
        const Outcome removed = run(machine, "y\nDELETE\n");
        ASSERT_TRUE(removed.result.has_value());
        std::vector<std::string> expected = main_units;
        // The daemon is reloaded even though no unit file was there to remove.
        expected.push_back("systemctl daemon-reload");
        EXPECT_EQ(removed.commands, expected);
    }
    // All the known units plus `other.timer`, a foreign one that has to be left alone.
    Machine machine;
    for (const char* name : {"drelm-acme.service", "drelm-acme-crl.service", "drelm-acme-crl.timer",
                             "drelm-acme-renew.service", "drelm-acme-renew.timer", "drelm-backup.timer",
                             "drelm-backup.service", "other.timer"})
        Machine::put(machine.unit(name));
    const Outcome removed = run(machine, "y\nDELETE\n");
    ASSERT_TRUE(removed.result.has_value());
    // The order counts. Everything is stopped before anything is disabled, and each optional timer
    // is stopped before its service, so it cannot start the service again. The renewal and backup
    // services are stopped but not disabled; only their timers are.
    EXPECT_THAT(removed.commands,
                ElementsAre("systemctl stop drelm-acme.service", "systemctl stop drelm-acme-crl.timer",
                            "systemctl stop drelm-acme-renew.timer", "systemctl stop drelm-acme-renew.service",
                            "systemctl stop drelm-backup.timer", "systemctl stop drelm-backup.service",
                            "systemctl disable drelm-acme.service", "systemctl disable drelm-acme-crl.timer",
                            "systemctl disable drelm-acme-renew.timer", "systemctl disable drelm-backup.timer",
                            "systemctl daemon-reload"));
    const std::string units = machine.paths.systemd_units.native();
    const std::vector<std::string> steps = step_lines(removed);
    const std::vector<std::string> expected_units = {
        "  [2/5] Removing systemd units...",
        "       ✓ Removed " + units + "/drelm-acme.service",
        "       ✓ Removed " + units + "/drelm-acme-crl.service",
        "       ✓ Removed " + units + "/drelm-acme-crl.timer",
        "       ✓ Removed " + units + "/drelm-acme-renew.service",
        "       ✓ Removed " + units + "/drelm-acme-renew.timer",
        "       ✓ Removed " + units + "/drelm-backup.timer",
        "       ✓ Removed " + units + "/drelm-backup.service",
        "  [3/5] Removing trusted CA certificate...",
    };
    // Skips the heading of the first step and its single result line. The expected lines run on to
    // the heading of the third step, so a surplus line among the removals would show up.
    EXPECT_EQ(std::vector<std::string>(steps.begin() + 2, steps.begin() + 2 + expected_units.size()), expected_units);
    // Units are removed by name, not by emptying the directory.
    EXPECT_EQ(base::testing::file_names(machine.paths.systemd_units), std::vector<std::string>{"other.timer"});
}

TEST(Uninstall, TheTrustStoreProgramsRunOnlyWhenACopyWasRemoved) {
    Machine without;
    const Outcome skipped = run(without, "y\nDELETE\n");
    EXPECT_THAT(step_lines(skipped), ::testing::Contains("       − No trusted CA cert found (skipped)"));
    EXPECT_THAT(skipped.commands, ::testing::Not(::testing::Contains("update-ca-certificates")));

    // One copy present: both programs run, whichever kind of system this is.
    Machine with;
    // Only the second path gets a copy; the first stays absent and must not be reported.
    Machine::put(with.paths.trust_store_copies[1]);
    const Outcome updated = run(with, "y\nDELETE\n");
    const std::vector<std::string> steps = step_lines(updated);
    const auto at = std::find(steps.begin(), steps.end(), "  [3/5] Removing trusted CA certificate...");
    ASSERT_NE(at, steps.end());
    EXPECT_EQ(std::vector<std::string>(at + 1, at + 3),
              (std::vector<std::string>{"       ✓ Removed " + with.paths.trust_store_copies[1].native(),
                                        "       ✓ System trust store updated"}));
    EXPECT_THAT(updated.commands, ::testing::IsSupersetOf({"update-ca-certificates", "update-ca-trust extract"}));
    // Nothing is started after the trust store is updated: the proxy and directory steps run no
    // program in this case.
    EXPECT_EQ(updated.commands.back(), "update-ca-trust extract");
}

TEST(Uninstall, FailuresOfProgramsAndDeletionsAreWarningsAndTheRunGoesOn) {
    Machine machine;
    Machine::put(machine.paths.trust_store_copies[0]);
    Machine::put(machine.unit("drelm-acme.service"));
    // Directories where files belong cannot be unlinked.
    fs::create_directories(machine.unit("drelm-acme-crl.timer"));
    // This one lies inside the installation, so its own deletion fails, but it still disappears
    // with the whole directory in the last step.
    fs::create_directories(machine.state / "drelm-acme.env");
    fs::create_directories(machine.paths.proxy_site_files[0]);
    Machine::put(machine.paths.proxy_site_files[1]);

    // Has to exist before the run, as it collects the log lines written while it is alive.
    state::testing::LogCapture log;
    // Matching is by program name alone, so the entry `systemctl` makes stop, disable and reload
    // fail alike.
    const Outcome outcome = run(machine, "y\nDELETE\n", {"systemctl", "update-ca-certificates", "update-ca-trust"});
    ASSERT_TRUE(outcome.result.has_value());
    std::vector<std::string> warnings;
    // Cuts off what stands before the level, leaving text that can be compared exactly.
    for (const std::string& line : log.lines())
        if (line.find(" WARN ") != std::string::npos) warnings.push_back(line.substr(line.find("WARN ")));
    const std::string w = "WARN drelm_acme::commands: ";
    const std::string missing = ": No such file or directory";
    // The list is exact and ordered, so it also shows that each step was reached after the
    // failures before it: the deletion warnings fall between the disable and the reload.
    EXPECT_THAT(warnings,
                ElementsAre(w + "Failed to stop drelm-acme.service" + missing,
                            w + "Failed to stop drelm-acme-crl.timer" + missing,
                            w + "Failed to disable drelm-acme.service" + missing,
                            w + "Failed to disable drelm-acme-crl.timer" + missing,
                            w + "Failed to remove " + machine.unit("drelm-acme-crl.timer").native() + ": Is a directory",
                            w + "Failed to remove environment file: Is a directory",
                            w + "Failed to reload systemd daemon" + missing,
                            w + "Failed to run update-ca-certificates" + missing,
                            w + "Failed to run update-ca-trust" + missing,
                            w + "Failed to remove " + machine.paths.proxy_site_files[0].native() + ": Is a directory"));
    const std::string units = machine.paths.systemd_units.native();
    // An item that could not be deleted has no line here; it appears only among the warnings.
    EXPECT_THAT(step_lines(outcome),
                ElementsAreArray(std::vector<std::string>{
                    "  [1/5] Stopping services...",
                    "       ✓ Services stopped and disabled",
                    "  [2/5] Removing systemd units...",
                    "       ✓ Removed " + units + "/drelm-acme.service",
                    "  [3/5] Removing trusted CA certificate...",
                    "       ✓ Removed " + machine.paths.trust_store_copies[0].native(),
                    "       ✓ System trust store updated",
                    "  [4/5] Removing proxy configuration...",
                    "       ✓ Removed " + machine.paths.proxy_site_files[1].native(),
                    "  [5/5] Removing data directory...",
                    "       ✓ Removed " + machine.state.native(),
                    "",
                    "  ✓ DRELM ACME has been completely uninstalled.",
                    "",
                }));
    EXPECT_FALSE(fs::exists(machine.state));
    // The directory that could not be unlinked stays, while the site file after it was still
    // removed.
    EXPECT_TRUE(fs::exists(machine.paths.proxy_site_files[0]));
}

TEST(Uninstall, ThePromptsErrorEndsTheRunWithNothingRemoved) {
    // The end of input at either question.
    for (const char* answers : {"\x04", "y\n\x04"}) {
        // In the first case the input ends at once; in the second the `y` settles the first
        // question and the input ends at the second.
        SCOPED_TRACE(answers);
        Machine machine;
        const Outcome ended = run(machine, answers);
        ASSERT_FALSE(ended.result.has_value());
        EXPECT_EQ(ended.result.error().debug_text(), "Prompt failed: end of input");
        // No program may run until both confirmations are in, so a half-answered dialogue leaves
        // the services running.
        EXPECT_THAT(ended.commands, IsEmpty());
        EXPECT_TRUE(fs::exists(machine.state / "acme-config.json"));
    }
}

}  // namespace
}  // namespace drelm::acme::cli
