/*
 * Plays scripted keystrokes through the backup dialog and checks what it leaves behind: the
 * recorded answers, the two unit texts, the systemctl calls and the screen. Most tests go through
 * DialogRun, which owns a scratch state directory and unit directory and replaces systemctl with a
 * recorder. A test sets any failing outcome first, then calls run, then reads the files and calls
 * back. Files and recorded calls survive from one run to the next on the same DialogRun, which is
 * how removal is tested after an installation. The last two tests call the unit writer and the
 * retention reader directly, without a terminal.
 */
#include "acme/setup/backup_schedule.hpp"

#include <utility>  // before any Asio header

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "acme/setup/testing/pty_session.hpp"
#include "base/testing/result_matchers.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::testing::IsErr;
using base::testing::IsErrWithText;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using base::testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The whole success line, colour codes included, so a match also proves that the tick was printed
// and not the warning sign.
constexpr std::string_view kTick = "  \x1b[32m✓\x1b[0m Backup schedule configured\n";
// The bytes a terminal sends for the down arrow; one copy moves the choice by one entry.
constexpr std::string_view kDown = "\x1b[B";

// One run of the dialog on a pseudo-terminal, against a scratch unit directory and a recording
// systemctl.
struct DialogRun {
    // Has to stay the first member: `state` and `units` are initialised from its path, and members
    // are initialised in declaration order.
    ScratchDir scratch{"drelm-backup-schedule"};
    fs::path state = scratch.path() / "state";
    fs::path units = scratch.path() / "units";
    testing::Questions screen;
    struct Call {
        std::vector<std::string> args;
        bool timer_present;  // whether the timer file existed when systemctl ran
    };
    // In the order the dialog made them. Runs append to it, so a test that looks at a second run
    // by index clears it first.
    std::vector<Call> calls;
    // The wait status systemctl ends with, per first argument; 0 by default.
    std::map<std::string, base::Result<int, std::string>> outcomes;

    DialogRun() {
        fs::create_directories(state);
        fs::create_directories(units);
    }

    // The session is a local, so it outlives the dialog: it is destroyed after the inner run has
    // returned its result.
    WizardResult run(std::string_view keys) {
        testing::Session session(keys);
        return run(session.prompter);
    }
    // Also called directly with a prompter that has no terminal. `units` is copied into the seams
    // on each call, so a test may point it elsewhere before running.
    WizardResult run(Prompter prompter) {
        BackupScheduleSeams seams{
            .unit_directory = units,
            .run_systemctl =
                [this](const std::vector<std::string>& args) -> base::Result<int, std::string> {
                // The file check happens during the call, not afterwards, because that is what
                // shows whether the files were removed before or after a given systemctl command.
                calls.push_back({args, fs::exists(units / "drelm-backup.timer")});
                // Looked up by the first argument alone, so "enable" can fail while
                // "daemon-reload" in the same run still ends with 0.
                if (auto found = outcomes.find(args.front()); found != outcomes.end()) return found->second;
                return 0;
            },
            .out = screen.stream(),
        };
        asio::io_context io;
        auto done = asio::co_spawn(io, configure_backup_schedule(state, prompter, seams), asio::use_future);
        // Drives the coroutine to its end on this thread. Asking the future first would block for
        // good, since nothing else runs the context; get() then also rethrows an exception that
        // left the dialog.
        io.run();
        return done.get();
    }

    std::string file(const fs::path& path) const { return base::testing::read_text(path); }
    std::string config() const { return file(state / "backup-config.json"); }
    std::string timer() const { return file(units / "drelm-backup.timer"); }
    std::string service() const { return file(units / "drelm-backup.service"); }
    std::vector<std::vector<std::string>> systemctl_lines() const {
        std::vector<std::vector<std::string>> out;
        for (const Call& call : calls) out.push_back(call.args);
        return out;
    }
};

TEST(BackupSchedule, EveryDefaultGivesADailyEncryptedScheduleOfTheInstalledExecutable) {
    DialogRun dialog;
    // One Enter per question, in order: frequency, directory, retention count, encryption.
    ASSERT_THAT(dialog.run("\n\n\n\n"), IsOk());

    EXPECT_EQ(dialog.config(),
              "{\n  \"backup_dir\": \"/var/backups/drelm\",\n  \"frequency\": \"daily\",\n  \"retention_count\": 7,\n"
              "  \"encrypt\": true,\n  \"remote\": null\n}");
    EXPECT_EQ(dialog.timer(),
              "[Unit]\nDescription=DRELM Backup Timer\n\n[Timer]\nOnCalendar=*-*-* 02:00:00\nPersistent=true\n"
              "RandomizedDelaySec=300\n\n[Install]\nWantedBy=timers.target\n");
    const std::string state = dialog.state.string();
    EXPECT_EQ(dialog.service(),
              fmt::format("[Unit]\nDescription=DRELM Backup Service\nAfter=network.target\n\n[Service]\nType=oneshot\n"
                          "EnvironmentFile=-{0}/drelm-acme.env\n"
                          "ExecStart={0}/bin/drelm-acme backup --state-dir {0} --backup-dir /var/backups/drelm "
                          "--encrypt\n"
                          "User=root\nNice=10\nIOSchedulingClass=idle\n\n[Install]\nWantedBy=multi-user.target\n",
                          state));
    // The reload has to come first, so that systemd knows the freshly written timer by the time it
    // is enabled.
    EXPECT_THAT(dialog.systemctl_lines(), ElementsAre(ElementsAre("daemon-reload"),
                                                      ElementsAre("enable", "--now", "drelm-backup.timer")));
    EXPECT_THAT(dialog.screen.text(),
                HasSubstr(fmt::format("\n  \x1b[33mBackup Schedule\x1b[0m\n\n\n{}  Frequency: daily\n"
                                      "  Directory: /var/backups/drelm\n  Retention: 7 backups\n"
                                      "  Encryption: lockbox passphrase\n",
                                      kTick)));
}

TEST(BackupSchedule, TheRetentionAnswerIsADecimalCountAskedAgainUntilItIsOne) {
    struct Case {
        std::string answers;
        std::uint64_t stored;
        std::size_t refusals;
    };
    // The bounds of a 64-bit count: 18446744073709551615 is 2^64 - 1 and is stored, one more is
    // refused. A single plus sign is accepted; a minus, a second plus or a leading blank is not.
    const Case cases[] = {
        {"0\n", 0, 0},
        {"+5\n", 5, 0},
        {"18446744073709551615\n", 18446744073709551615u, 0},
        {"-1\n3\n", 3, 1},
        {"abc\n 5\n3\n", 3, 2},
        {"18446744073709551616\n++2\n3\n", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        DialogRun dialog;
        // The two leading Enters accept frequency and directory, and the last one accepts
        // encryption. Every refused line in between brings the retention question back, so "abc",
        // " 5" and "3" use up three lines for one answer.
        ASSERT_THAT(dialog.run("\n\n" + c.answers + "\n"), IsOk());
        EXPECT_THAT(dialog.config(), HasSubstr(fmt::format("\"retention_count\": {},", c.stored)));
        const std::string screen = dialog.screen.text();
        std::size_t refusals = 0;
        for (std::size_t at = screen.find("is not a whole number"); at != std::string::npos;
             at = screen.find("is not a whole number", at + 1))
            ++refusals;
        EXPECT_EQ(refusals, c.refusals);
        EXPECT_THAT(screen, HasSubstr(fmt::format("  Retention: {} backups\n", c.stored)));
    }
}

TEST(BackupSchedule, AnotherFrequencyAndAPlainBackupChangeOnlyTheirLines) {
    DialogRun first;
    ASSERT_THAT(first.run("\n\n\n\n"), IsOk());
    DialogRun weekly;
    // Chosen with the arrow key; the directory has blanks, a specifier and a variable sign.
    ASSERT_THAT(weekly.run(std::string(kDown) + "\n/srv/my backups/50%$HOME\n\nn\n"), IsOk());

    // The JSON keeps the directory as typed; the doubling of "%" and "$" belongs to the unit file
    // alone.
    EXPECT_EQ(weekly.config(),
              "{\n  \"backup_dir\": \"/srv/my backups/50%$HOME\",\n  \"frequency\": \"weekly\",\n"
              "  \"retention_count\": 7,\n  \"encrypt\": false,\n  \"remote\": null\n}");
    EXPECT_THAT(weekly.timer(), HasSubstr("\nOnCalendar=Sun *-*-* 02:00:00\n"));
    // systemd reads "%%" and "$$" as the literal characters, and the quotes hold the blank inside
    // one argument. The line end right after the directory proves that no --encrypt follows.
    EXPECT_THAT(weekly.service(), HasSubstr(fmt::format("\nExecStart={0}/bin/drelm-acme backup --state-dir {0} "
                                                        "--backup-dir \"/srv/my backups/50%%$$HOME\"\n",
                                                        weekly.state.string())));
    const std::string screen = weekly.screen.text();
    EXPECT_THAT(screen, HasSubstr("  Frequency: weekly\n  Directory: /srv/my backups/50%$HOME\n"));
    EXPECT_THAT(screen, Not(HasSubstr("Encryption:")));

    DialogRun monthly;
    ASSERT_THAT(monthly.run(std::string(kDown) + std::string(kDown) + "\n\n\n\n"), IsOk());
    EXPECT_THAT(monthly.timer(), HasSubstr("\nOnCalendar=*-*-01 02:00:00\n"));
    EXPECT_THAT(monthly.config(), HasSubstr("\"frequency\": \"monthly\""));
}

TEST(BackupSchedule, ATimerThatDoesNotStartIsReportedInsteadOfTheTick) {
    struct Case {
        base::Result<int, std::string> outcome;
        const char* shown;
    };
    // 256 is a wait status, not an exit code: the code sits in the second byte, so 1 * 256 means
    // exit status 1. The other case stands for a systemctl that could not be started at all.
    const Case cases[] = {
        {256, "exited with status 1"},
        {base::Err(std::string("No such file or directory")), "could not be started: No such file or directory"},
    };
    for (const Case& c : cases) {
        DialogRun dialog;
        dialog.outcomes.emplace("enable", c.outcome);
        // Still a success for the wizard, since the files are written; the failure shows on the
        // screen, followed by the usual summary.
        ASSERT_THAT(dialog.run("\n\n\n\n"), IsOk());
        const std::string screen = dialog.screen.text();
        EXPECT_THAT(screen, Not(HasSubstr("Backup schedule configured")));
        EXPECT_THAT(screen, HasSubstr(fmt::format("  \x1b[33m⚠\x1b[0m Backup schedule written, but the timer is not "
                                                  "running: systemctl enable --now drelm-backup.timer {}\n",
                                                  c.shown)));
        EXPECT_THAT(screen, HasSubstr("  Frequency: daily\n"));
    }
    // The reload's own status is not what the line is about.
    DialogRun reload_failed;
    // Only the reload fails here; "enable" has no entry and ends with 0, so the tick is expected.
    reload_failed.outcomes.emplace("daemon-reload", 256);
    ASSERT_THAT(reload_failed.run("\n\n\n\n"), IsOk());
    EXPECT_THAT(reload_failed.screen.text(), HasSubstr(kTick));
}

TEST(BackupSchedule, DisabledStopsTheTimerBeforeItsFilesGo) {
    DialogRun dialog;
    ASSERT_THAT(dialog.run("\n\n\n\n"), IsOk());
    const std::string config = dialog.config();
    // Leaves just the calls of the removal, so that the indexes below start at 0.
    dialog.calls.clear();

    ASSERT_THAT(dialog.run("k\n"), IsOk());  // up from the first entry: the last, "Disabled"
    ASSERT_EQ(dialog.calls.size(), 2u);
    EXPECT_THAT(dialog.calls[0].args, ElementsAre("disable", "--now", "drelm-backup.timer"));
    // The timer file is still there while it is being disabled and gone by the reload, which lets
    // systemd forget the removed units.
    EXPECT_TRUE(dialog.calls[0].timer_present);
    EXPECT_THAT(dialog.calls[1].args, ElementsAre("daemon-reload"));
    EXPECT_FALSE(dialog.calls[1].timer_present);
    EXPECT_FALSE(fs::exists(dialog.units / "drelm-backup.service"));
    // Removal leaves the recorded answers untouched, byte for byte.
    EXPECT_EQ(dialog.config(), config);
    EXPECT_THAT(dialog.screen.text(), HasSubstr("  Scheduled backups disabled.\n"));

    // Nothing to remove is no failure either.
    dialog.outcomes.emplace("disable", 256);
    EXPECT_THAT(dialog.run("k\n"), IsOk());
}

TEST(BackupSchedule, RefusalsAndFailedPromptsWriteNothing) {
    {
        // The path literal below is split after \x01 because a hex escape takes every hex digit
        // that follows, and "b" is one.
        DialogRun dialog;
        // A control character would start another line of a unit that runs as root.
        EXPECT_THAT(dialog.run("\n/srv/a\x01" "b\n\n\n"), IsErrWithText(HasSubstr("control character")));
        EXPECT_FALSE(fs::exists(dialog.state / "backup-config.json"));
        EXPECT_TRUE(fs::is_empty(dialog.units));
        EXPECT_TRUE(dialog.calls.empty());
    }
    {
        // Without a terminal there is nobody to answer.
        DialogRun dialog;
        // A pipe's read end is a valid descriptor but no terminal, so the prompt fails before any
        // key could be read.
        int no_terminal[2];
        ASSERT_EQ(::pipe(no_terminal), 0);
        EXPECT_THAT(dialog.run(Prompter(no_terminal[0], dialog.screen.stream())),
                    IsErrWithText("Prompt failed: standard input is not a terminal"));
        ::close(no_terminal[0]);
        ::close(no_terminal[1]);
        EXPECT_FALSE(fs::exists(dialog.state / "backup-config.json"));
        EXPECT_TRUE(dialog.calls.empty());
    }
    {
        // The unit directory cannot be written: backup-config.json is, and no systemctl runs.
        DialogRun dialog;
        // The constructor did not create this directory, so writing a unit into it fails. That the
        // JSON file exists afterwards shows it is written before the units.
        dialog.units = dialog.scratch.path() / "missing";
        EXPECT_THAT(dialog.run("\n\n\n\n"), IsErr());
        EXPECT_TRUE(fs::exists(dialog.state / "backup-config.json"));
        EXPECT_TRUE(dialog.calls.empty());
    }
}

TEST(BackupSchedule, TheServiceKeepsAnInstallationWithBlanksInOneArgument) {
    const BackupConfig config{.backup_dir = "/var/backups/drelm", .encrypt = false};
    const std::string text = backup_service_unit(config, "/srv/drelm ca", "/srv/drelm ca/bin/drelm-acme");
    // Unquoted despite the blank, unlike the arguments of ExecStart: systemd takes the rest of
    // this line as one path. The leading "-" lets the service start when the file is absent.
    EXPECT_THAT(text, HasSubstr("\nEnvironmentFile=-/srv/drelm ca/drelm-acme.env\n"));
    EXPECT_THAT(text, HasSubstr("\nExecStart=\"/srv/drelm ca/bin/drelm-acme\" backup --state-dir \"/srv/drelm ca\" "
                                "--backup-dir /var/backups/drelm\n"));
}

TEST(BackupSchedule, TheRecordedRetentionCountIsReadStrictly) {
    struct Case {
        std::optional<std::string> text;  // none: no file
        std::optional<std::uint64_t> count;
        const char* error;  // when it fails
    };
    // No file is a success without a count, while a file lacking the field is an error; callers
    // can tell the two apart. The second row reads back what the dialog's own writer produces, and
    // 0 counts as a recorded value.
    const Case cases[] = {
        {std::nullopt, std::nullopt, nullptr},
        {backup_config_text({.retention_count = 3}), 3, nullptr},
        {"{\"retention_count\": 0}", 0, nullptr},
        {"{\"backup_dir\": \"/x\"}", std::nullopt, "missing field `retention_count`"},
        {"{\"retention_count\": -1}", std::nullopt, "invalid"},
        {"{\"retention_count\": 2, \"retention_count\": 9}", std::nullopt, "duplicate field `retention_count`"},
        {"{\"retention_count\": 2", std::nullopt, "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        ScratchDir state;
        if (c.text) state.write("backup-config.json", *c.text);
        const auto read = recorded_retention_count(state.path());
        // A row with an error text is judged by that alone; its empty count is not compared.
        if (c.error) {
            EXPECT_THAT(read, IsErrWithText(HasSubstr(c.error)));
        } else {
            EXPECT_THAT(read, IsOkAndHolds(c.count));
        }
    }
}

}  // namespace
}  // namespace drelm::acme::setup
