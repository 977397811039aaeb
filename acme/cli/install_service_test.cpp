/*
 * Runs the whole installation against a scratch directory and checks the four things it leaves
 * behind: unit files, systemctl calls, report text and warnings. Installer holds the settings a
 * test may change and the recordings it inspects afterwards; a test adjusts the settings, calls
 * run once and then compares. No real systemctl, terminal or root account is involved, because the
 * seams passed to run_service_installation answer from those settings. Report texts are compared
 * byte for byte in several tests, colour codes included, so a change of wording or spacing in the
 * command has to be repeated here.
 */
#include "acme/cli/install_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "acme/setup/systemd_units.hpp"
#include "base/log.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::cli {
namespace {

namespace fs = std::filesystem;
using base::testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A tick in green, followed by a reset, as the report prints it before each completed step.
const std::string kTick = "\x1b[32m✓\x1b[0m";

// One run of the command against a scratch unit directory, with recorded programs and answers.
struct Installer {
    // Declared first because members are initialised in order of declaration, and state and units
    // are built from its path.
    ScratchDir scratch{"drelm-install-service"};
    fs::path state = scratch / "state";
    fs::path units = scratch / "units";
    bool root = true;
    std::optional<std::string> program_error;  // every program fails to start with this text
    // These three results stand for the executable path, the closing question and the directory
    // prompt; storing an error in one makes that step fail.
    base::Result<fs::path, std::string> executable = fs::path("/usr/local/bin/drelm-acme");
    base::Result<bool, std::string> start_answer = true;
    base::Result<std::string, std::string> directory_answer = std::string();
    std::vector<std::string> questions;
    std::vector<std::string> programs;  // each run, its words joined by spaces
    std::string output;
    std::vector<std::string> warnings;

    Installer() {
        fs::create_directories(state);
        fs::create_directories(units);
        // The port, bind address and URL here must match the values in expected_units, otherwise
        // the comparisons of unit texts fail.
        scratch.write("state/acme-config.json", R"({"port": 8443, "bind": "127.0.0.1", "external_url": "https://ca.example"})");
    }

    // Passing no state_dir makes the command ask for the directory. The recordings are appended to
    // and not cleared, so a second run on the same object would mix its questions, programs and
    // warnings with the first.
    base::Result<ServiceInstallOutcome, DispatchError> run(std::optional<fs::path> state_dir) {
        server::Cli cli;
        cli.state_dir = std::move(state_dir);
        char* buffer = nullptr;
        std::size_t size = 0;
        // The memory stream allocates the buffer itself and fills in buffer and size through these
        // pointers, which are only dependable after a flush or close.
        std::FILE* out = ::open_memstream(&buffer, &size);
        ServiceInstallSeams seams{
            .unit_directory = units,
            .running_as_root = [this] { return root; },
            .executable_path = [this] { return executable; },
            .ask_line = [this](std::string_view question, std::string_view default_answer) -> base::Result<std::string, std::string> {
                // The default is recorded next to the question, so a test can check both with one
                // string.
                questions.push_back(fmt::format("{} [{}]", question, default_answer));
                // Mirrors terminal_line, where an empty line means the default; the initial
                // directory_answer is empty and therefore stands for pressing Enter.
                if (directory_answer && directory_answer->empty()) return std::string(default_answer);
                return directory_answer;
            },
            .confirm = [this](std::string_view question, bool default_answer) {
                questions.push_back(fmt::format("{} [{}]", question, default_answer ? "yes" : "no"));
                return start_answer;
            },
            .run_program = [this](const std::vector<std::string>& argv) -> std::optional<std::string> {
                programs.push_back(fmt::format("{}", fmt::join(argv, " ")));
                // The call is recorded before the error is returned, so a program that cannot
                // start still shows up in programs.
                return program_error;
            },
            .out = out,
        };
        // Logging is configured for the whole process, and this writer keeps a pointer to the
        // Installer. It is therefore replaced straight after the run, before the object can go out
        // of scope.
        base::log::configure({.filter = base::log::Filter(base::log::Level::Warn),
                              .writer = [this](std::string_view line) { warnings.emplace_back(line); }});
        auto result = run_service_installation(cli, seams);
        base::log::configure({});
        // Closing brings buffer and size up to date, so it has to come before the copy. The buffer
        // then belongs to this function and is released with free.
        std::fclose(out);
        output.assign(buffer, size);
        std::free(buffer);
        return result;
    }

    std::vector<std::string> written() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(units)) names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to make exact
        // comparisons possible.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Uses the same builder as the command, so these tests check that the right values reach it
    // and that its texts arrive unchanged, not what the unit texts should say.
    std::array<setup::UnitFile, 5> expected_units() const {
        setup::ServiceUnitValues values{.executable = "/usr/local/bin/drelm-acme",
                                        .directory = state.string(),
                                        .port = 8443,
                                        .bind = "127.0.0.1",
                                        .external_url = "https://ca.example"};
        return *setup::build_service_units(values);
    }
};

// The bar has 28 characters, the length of the title "DRELM ACME Service Installer". Everything up
// to the directory prompt is in this string, so a run that fails before the units are announced
// prints exactly this.
const std::string kBanner =
    "\n\x1b[1;36mDRELM ACME Service Installer\x1b[0m\n\x1b[36m════════════════════════════\x1b[0m\n\n";

TEST(InstallService, AsRootWritesEnablesAndStartsEverything) {
    Installer installer;
    const auto outcome = installer.run(installer.state);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_text();
    EXPECT_EQ(*outcome, ServiceInstallOutcome::Installed);

    for (const setup::UnitFile& unit : installer.expected_units())
        EXPECT_EQ(base::testing::read_text(installer.units / unit.name), unit.text) << unit.name;
    EXPECT_EQ(installer.written().size(), 5u);  // no temporary left behind
    // The order is part of the check: reload, then three enable calls, then three start calls,
    // then the status. The crl and renew services are absent, since only their timers are enabled
    // and started.
    EXPECT_THAT(installer.programs,
                ElementsAre("systemctl daemon-reload", "systemctl enable drelm-acme.service",
                            "systemctl enable drelm-acme-crl.timer", "systemctl enable drelm-acme-renew.timer",
                            "systemctl start drelm-acme.service", "systemctl start drelm-acme-crl.timer",
                            "systemctl start drelm-acme-renew.timer", "systemctl status drelm-acme.service --no-pager"));
    // The state directory was given, so the closing question is the only one asked.
    EXPECT_THAT(installer.questions, ElementsAre("Start the service now? [yes]"));
    EXPECT_THAT(installer.warnings, IsEmpty());

    const std::string u = installer.units.string();
    // Contains only what the command itself prints; the replaced run_program records its call and
    // writes nothing, so no systemctl output appears between the lines.
    EXPECT_EQ(installer.output,
              kBanner + "  Creating systemd service...\n\n" +
                  "  " + kTick + " Created " + u + "/drelm-acme.service\n" +
                  "  " + kTick + " Created " + u + "/drelm-acme-crl.service\n" +
                  "  " + kTick + " Created " + u + "/drelm-acme-crl.timer\n" +
                  "  " + kTick + " Created " + u + "/drelm-acme-renew.service\n" +
                  "  " + kTick + " Created " + u + "/drelm-acme-renew.timer\n" +
                  "\n  Reloading systemd...\n" +
                  "  " + kTick + " Enabled drelm-acme.service\n" +
                  "  " + kTick + " Enabled drelm-acme-crl.timer\n" +
                  "  " + kTick + " Enabled drelm-acme-renew.timer\n" +
                  "\n\x1b[1;32m  Service installed successfully!\x1b[0m\n\n"
                  "  Commands:\n"
                  "    sudo systemctl start drelm-acme      # Start server\n"
                  "    sudo systemctl stop drelm-acme       # Stop server\n"
                  "    sudo systemctl status drelm-acme     # Check status\n"
                  "    sudo journalctl -u drelm-acme -f     # View logs\n"
                  "\n  Automatic maintenance:\n"
                  "    CRL updates every 6 hours (7-day CRL lifetime)\n"
                  "    TLS certificate renewal check every 24 hours\n\n" +
                  "\n  " + kTick + " Service and timers started!\n\n");
}

TEST(InstallService, ADeclinedStartLeavesTheUnitsEnabledButNotStarted) {
    Installer installer;
    installer.start_answer = false;
    ASSERT_TRUE(installer.run(installer.state).has_value());
    // One reload and three enable calls make four; a fifth entry would be a start or a status
    // call.
    EXPECT_EQ(installer.programs.size(), 4u);
    EXPECT_EQ(installer.programs.back(), "systemctl enable drelm-acme-renew.timer");
    // The summary does contain "start" and "Start server", but the word "started" appears only in
    // the confirmation after a yes.
    EXPECT_THAT(installer.output, ::testing::Not(HasSubstr("started")));
    EXPECT_TRUE(installer.output.ends_with("TLS certificate renewal check every 24 hours\n\n"));

    // A question that cannot be asked is not the same as a no: the run ends with an error although
    // the units are already written and the enable calls made.
    Installer failing;
    failing.start_answer = base::Err(std::string("Prompt failed: standard input is not a terminal"));
    const auto result = failing.run(failing.state);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug_text(), "Prompt failed: standard input is not a terminal");
    EXPECT_EQ(failing.written().size(), 5u);  // what was installed stays
    EXPECT_EQ(failing.programs.size(), 4u);
}

// Covers all eight systemctl calls, including the status call at the end. Each one fails to start,
// yet the run still returns an outcome and reaches the next step.
TEST(InstallService, ASystemctlThatCannotStartIsAWarningPerStep) {
    Installer installer;
    installer.program_error = "No such file or directory";
    ASSERT_TRUE(installer.run(installer.state).has_value());
    std::vector<std::string> messages;
    for (const std::string& line : installer.warnings) {
        const auto at = line.find(" WARN drelm_acme::commands: ");
        ASSERT_NE(at, std::string::npos) << line;
        // The marker searched for is 28 characters long: 6 for " WARN ", 20 for the target name
        // and 2 for the colon and space. What follows is the message alone, and whatever stands
        // before the marker is ignored.
        messages.push_back(line.substr(at + 28));
    }
    EXPECT_THAT(messages, ElementsAre("Failed to reload systemd daemon: No such file or directory",
                                      "Failed to enable drelm-acme.service: No such file or directory",
                                      "Failed to enable drelm-acme-crl.timer: No such file or directory",
                                      "Failed to enable drelm-acme-renew.timer: No such file or directory",
                                      "Failed to start drelm-acme.service: No such file or directory",
                                      "Failed to start drelm-acme-crl.timer: No such file or directory",
                                      "Failed to start drelm-acme-renew.timer: No such file or directory",
                                      "Failed to show drelm-acme.service status: No such file or directory"));
    // The confirmation lines do not depend on the outcome.
    EXPECT_THAT(installer.output, HasSubstr(" Enabled drelm-acme-renew.timer\n"));
    EXPECT_THAT(installer.output, HasSubstr(" Service and timers started!\n"));
}

TEST(InstallService, WithoutRootTheTextsArePrintedAndNothingIsDone) {
    Installer installer;
    installer.root = false;
    const auto outcome = installer.run(installer.state);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, ServiceInstallOutcome::NotRoot);
    EXPECT_THAT(installer.written(), IsEmpty());
    EXPECT_THAT(installer.programs, IsEmpty());
    // The run ends before the closing question, so even a yes stored in start_answer has no
    // effect.
    EXPECT_THAT(installer.questions, IsEmpty());

    std::string listing = kBanner + "  Creating systemd service...\n\n" +
                          "\x1b[31m  ERROR: Must run as root to install services.\x1b[0m\n" +
                          "  Try: sudo ./drelm-acme --install-service -s " + installer.state.string() + "\n\n" +
                          "  Or manually create these files:\n\n";
    // Every unit is listed under its full target path in yellow, then its text and one more line
    // end, in the order of the array.
    for (const setup::UnitFile& unit : installer.expected_units())
        listing += "\x1b[33m  " + (installer.units / unit.name).string() + ":\x1b[0m\n" + unit.text + "\n";
    EXPECT_EQ(installer.output, listing);
}

TEST(InstallService, TheDirectoryIsAskedForWithoutStateDir) {
    Installer installer;
    // The answer points at the prepared directory, so the run gets past the configuration check.
    // With the default it would look in /opt/drelm-acme on the test machine.
    installer.directory_answer = installer.state.string();
    installer.start_answer = false;
    ASSERT_TRUE(installer.run(std::nullopt).has_value());
    // The closing question is recorded as well, so only the first entry is compared.
    EXPECT_EQ(installer.questions.front(), "Installation directory [/opt/drelm-acme]");
    // Index 1 is drelm-acme-crl.service, the second unit in the order in which the files are
    // created.
    EXPECT_EQ(base::testing::read_text(installer.units / "drelm-acme-crl.service"), installer.expected_units()[1].text);

    Installer failing;
    failing.directory_answer = base::Err(std::string("Prompt failed: standard input is not a terminal"));
    const auto result = failing.run(std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug_text(), "Prompt failed: standard input is not a terminal");
    // Nothing follows the banner, because the prompt fails before the configuration is looked for.
    EXPECT_EQ(failing.output, kBanner);
}

// Each case damages one input after the constructor has set up a working installation, so the
// failure comes from that change alone. Cases with an outcome compare the complete output; the
// others compare the start of the error text.
TEST(InstallService, FailuresBeforeWritingLeaveNoUnit) {
    struct Case {
        const char* name;
        std::function<void(Installer&)> set;
        std::optional<ServiceInstallOutcome> outcome;  // none: an error
        std::string error_or_output;                   // the error's debug text, or the output after the banner
    };
    const Case cases[] = {
        {"no acme-config.json", [](Installer& i) { fs::remove(i.state / "acme-config.json"); },
         ServiceInstallOutcome::NoInstallation,
         "\x1b[31m  ERROR: No installation found at this location.\x1b[0m\n"
         "  Run './drelm-acme' first to set up the CA.\n"},
        {"a directory that does not exist", [](Installer& i) { fs::remove_all(i.state); },
         ServiceInstallOutcome::NoInstallation,
         "\x1b[31m  ERROR: No installation found at this location.\x1b[0m\n"
         "  Run './drelm-acme' first to set up the CA.\n"},
        {"acme-config.json unreadable",
         [](Installer& i) {
             fs::remove(i.state / "acme-config.json");
             // A directory under the file's name passes the presence check and then fails to read.
             // This also works when the tests run as root, whom file permissions would not stop.
             fs::create_directory(i.state / "acme-config.json");
         },
         std::nullopt, "I/O error: "},
        {"acme-config.json no JSON", [](Installer& i) { i.scratch.write("state/acme-config.json", "{\"port\": 1,"); },
         std::nullopt, "JSON error: "},
        {"acme-config.json naming a member twice",
         [](Installer& i) { i.scratch.write("state/acme-config.json", R"({"bind": "127.0.0.1", "bind": "x"})"); },
         std::nullopt, "JSON error: duplicate member name"},
        {"the executable path unavailable",
         [](Installer& i) { i.executable = base::Err(std::string("I/O error: No such file or directory")); },
         std::nullopt, "I/O error: No such file or directory"},
        {"a host name as bind", [](Installer& i) { i.scratch.write("state/acme-config.json", R"({"bind": "ca.example"})"); },
         std::nullopt, "\"Refusing to write the service units: \\\"bind\\\" in acme-config.json"},
        {"a directive smuggled into the URL",
         [](Installer& i) {
             // In a raw string the \n stays as two characters, and the JSON parser turns it into a
             // real line break. In a unit file that would begin a new line and so a separate
             // directive, which is why the value has to be refused.
             i.scratch.write("state/acme-config.json", R"({"external_url": "https://a\nExecStartPre=/bin/sh"})");
         },
         std::nullopt, "\"Refusing to write the service units: \\\"external_url\\\" in acme-config.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installer installer;
        c.set(installer);
        const auto result = installer.run(installer.state);
        if (c.outcome) {
            ASSERT_TRUE(result.has_value()) << result.error().debug_text();
            EXPECT_EQ(*result, *c.outcome);
            EXPECT_EQ(installer.output, kBanner + c.error_or_output);
        } else {
            ASSERT_FALSE(result.has_value());
            // Only the beginning is compared, since the rest may hold the system's or the parser's
            // own wording. The refused values show their text in quotes with inner quotes escaped,
            // while the other errors appear plain.
            EXPECT_THAT(result.error().debug_text(), ::testing::StartsWith(c.error_or_output));
            // No "Creating systemd service..." line may appear: the values are checked before that
            // line is printed.
            EXPECT_EQ(installer.output, kBanner);
        }
        EXPECT_THAT(installer.written(), IsEmpty());
        EXPECT_THAT(installer.programs, IsEmpty());
    }
}

TEST(InstallService, AFailedWriteKeepsTheEarlierUnitsAndRunsNothing) {
    Installer installer;
    // Placed at the third unit in writing order, so two writes succeed before the failure and the
    // two renew units are never attempted.
    fs::create_directory(installer.units / "drelm-acme-crl.timer");  // cannot be replaced by a file
    const auto result = installer.run(installer.state);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().debug_text(), ::testing::StartsWith("I/O error: "));
    // The middle name is the directory made by the test, not a written unit. The exact list also
    // shows that no temporary file remains from the failed write.
    EXPECT_THAT(installer.written(), ElementsAre("drelm-acme-crl.service", "drelm-acme-crl.timer", "drelm-acme.service"));
    EXPECT_TRUE(fs::is_directory(installer.units / "drelm-acme-crl.timer"));
    EXPECT_THAT(installer.programs, IsEmpty());
    EXPECT_THAT(installer.output, HasSubstr(" Created " + installer.units.string() + "/drelm-acme-crl.service\n"));
    // The "Created" line is printed only after a successful write, so the failed unit is not
    // mentioned anywhere in the report.
    EXPECT_THAT(installer.output, ::testing::Not(HasSubstr("drelm-acme-crl.timer")));
}

}  // namespace
}  // namespace drelm::acme::cli
