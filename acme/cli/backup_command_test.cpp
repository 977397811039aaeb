/*
 * Checks the backup command at three levels: the words it parses, the built executable run through
 * a shell, and the work function called with captured streams. The tests that make a backup start
 * from a new BackupDirs, run the command and look at what the backup directory then holds. Both
 * failure tests ask for a retention of one on purpose: a run that reached the removal step would
 * delete the older file and be noticed. Standard output is captured apart from the error stream,
 * because the path belongs to the one and the removals to the other.
 */
#include "acme/cli/backup_command.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acme/cli/cli.hpp"
#include "acme/setup/backup_schedule.hpp"
#include "acme/setup/testing/pty_session.hpp"
#include "base/testing/result_matchers.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "common/backup_restore.hpp"

namespace drelm::acme::cli {
namespace {

namespace fs = std::filesystem;
using base::testing::IsErrWithText;
using base::testing::IsOk;
using base::testing::run_command;
using base::testing::ScratchDir;
using base::testing::shell_quote;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A directory iterator gives the entries in no set order, so the names are sorted to make listings
// comparable. The directory must exist, otherwise the iterator throws.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Splits at newlines and sorts, so that the order in which removals are reported does not matter.
// Text after the last newline is dropped, and an empty text gives no lines.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(BackupCommandLine, TheCommandWordTakesItsOwnOptionsAndTheStateDirectory) {
    struct Case {
        std::vector<std::string> args;
        int status;  // -1: parsed
        bool encrypt;
    };
    // The command's options may stand in any order, and -s may also come before the command word.
    // The refused rows each break a single rule.
    const Case cases[] = {
        {{"backup", "--state-dir", "/srv/ca", "--backup-dir", "/var/b"}, -1, false},
        {{"-s", "/srv/ca", "backup", "--backup-dir", "/var/b", "--encrypt"}, -1, true},
        {{"backup", "--encrypt", "--backup-dir", "/var/b", "-s", "/srv/ca"}, -1, true},
        {{"backup", "--state-dir", "/srv/ca"}, 2, false},                                    // no --backup-dir
        {{"backup", "--backup-dir", "/var/b"}, 2, false},                                    // no --state-dir
        {{"backup", "-s", "/srv/ca", "--backup-dir", "/var/b", "--encrypt=true"}, 2, false},  // a flag with a value
        {{"--backup-dir", "/var/b", "-s", "/srv/ca"}, 2, false},                             // without the word
        {{"backup", "-s", "/srv/ca", "--backup-dir", "/var/b", "extra"}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        // parse_cli takes the first element for the program's name, so the words of the table need
        // one before them.
        std::vector<std::string> args{"drelm-acme"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto parsed = parse_cli(args);
        if (c.status >= 0) {
            // A fatal assertion, since std::get on the wrong alternative would throw.
            ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
            EXPECT_EQ(std::get<ParseExit>(parsed).status, c.status);
            continue;
        }
        // The message is built only when the assertion fails, which is when the variant does hold
        // a ParseExit.
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<ParseExit>(parsed).error_output;
        const Cli& cli = std::get<Cli>(parsed);
        EXPECT_TRUE(cli.backup);
        EXPECT_EQ(cli.state_dir, fs::path("/srv/ca"));
        EXPECT_EQ(cli.backup_dir, fs::path("/var/b"));
        EXPECT_EQ(cli.encrypt, c.encrypt);
    }
    // Without the command word an ordinary start must not be taken for a backup.
    const auto plain = parse_cli({"drelm-acme", "-s", "/srv/ca"});
    ASSERT_TRUE(std::holds_alternative<Cli>(plain));
    EXPECT_FALSE(std::get<Cli>(plain).backup);

    const auto help = parse_cli({"drelm-acme", "--help"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(help));
    // The newline and two spaces tie the match to the start of a line in the list of commands; the
    // bare word also occurs in the description texts.
    EXPECT_THAT(std::get<ParseExit>(help).output, HasSubstr("\n  backup "));
}

// A small state directory and a backup directory beside it.
struct BackupDirs {
    // Declared first because the two paths below are initialised from it, and members are
    // initialised in declaration order.
    ScratchDir scratch{"drelm-backup-command"};
    fs::path state = scratch.path() / "state";
    fs::path backups = scratch.path() / "backups";
    // Fills only the state directory. The backup directory is not created, so a test that needs
    // older files in it has to create it first.
    BackupDirs() {
        fs::create_directories(state / "ca");
        base::testing::write_text(state / "acme-config.json", "{\"port\": 6446}");
        base::testing::write_text(state / "ca" / "root.crt", "a certificate");
    }
};

TEST(BackupCommand, TheExecutableMakesOneBackupAndPrintsItsPath) {
    BackupDirs dirs;
    const std::string exe = shell_quote(DRELM_EXECUTABLE);
    const std::string args = fmt::format("backup --state-dir {} --backup-dir {}", shell_quote(dirs.state.string()),
                                         shell_quote(dirs.backups.string()));

    // Both variables are unset for the child, so a passphrase in the environment of the test run
    // cannot turn the expected refusal into a backup.
    const auto refused = run_command(fmt::format("env -u DRELM_LOCKBOX_PASSPHRASE -u DRELM_KEYSTORE_PASSPHRASE {} {} "
                                                 "--encrypt",
                                                 exe, args));
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.output, HasSubstr("Passphrase required for encryption"));
    // The directory may or may not have been created; what counts is that no file is in it.
    EXPECT_FALSE(fs::exists(dirs.backups) && !fs::is_empty(dirs.backups));

    // The assignment before the program sets the variable for this one run, and the quotes keep
    // the space inside the value. The error stream is discarded so that the output can be compared
    // whole.
    const auto encrypted = run_command(fmt::format("DRELM_LOCKBOX_PASSPHRASE='lockbox pass' {} {} --encrypt", exe, args),
                                       base::testing::Stderr::Discarded);
    ASSERT_EQ(encrypted.status, 0);
    const fs::path made = encrypted.output.substr(0, encrypted.output.find('\n'));
    // Demands exactly one line: further text or a missing newline would make the two sides differ.
    EXPECT_EQ(encrypted.output, made.string() + "\n");
    EXPECT_EQ(made.parent_path(), dirs.backups);
    EXPECT_THAT(base::testing::read_text(made), StartsWith("DRELM_ENCV2"));
    // Goes further than the header check, which looks only at the first bytes: the file must open
    // with the passphrase the command was given.
    EXPECT_THAT(common::restore_backup(made, dirs.scratch.path() / "unused", "lockbox pass", true), IsOk());
}

// The count includes the backup just made, so a count of 3 leaves room for 2 of the five older
// ones and a count of 1 for none. A count of 9 is more than the six backups there are, and nothing
// goes.
TEST(BackupCommand, KeepsTheNewestBackupsTheScheduleAsksFor) {
    struct Case {
        std::optional<std::string> config;  // none: no backup-config.json
        std::size_t old_kept;               // of the five older backups, the newest this many stay
    };
    const Case cases[] = {
        {std::nullopt, 5},
        {setup::backup_config_text({.retention_count = 0}), 5},
        {setup::backup_config_text({.retention_count = 1}), 0},
        {setup::backup_config_text({.retention_count = 3}), 2},
        {setup::backup_config_text({.retention_count = 9}), 5},
        // Unreadable: nothing is removed, and the backup is still made.
        {"{\"retention_count\": \"three\"}", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.value_or("(no file)"));
        BackupDirs dirs;
        if (c.config) base::testing::write_text(dirs.state / "backup-config.json", *c.config);
        fs::create_directories(dirs.backups);
        // Five older backups an hour apart (the oldest first), and a file that is no backup.
        std::vector<std::string> older;
        const std::time_t now = std::time(nullptr);
        for (int i = 0; i < 5; ++i) {
            const std::string name = fmt::format("drelm_backup_full_2026010{}_020000.tar.gz", i + 1);
            base::testing::write_text(dirs.backups / name, "old");
            // Sets access and modification time: i = 0 gives five hours ago, i = 4 one hour ago.
            // Otherwise the five would carry nearly the same time; this way their times and the
            // dates in their names agree on the order.
            const struct timeval times[2] = {{now - (5 - i) * 3600, 0}, {now - (5 - i) * 3600, 0}};
            ASSERT_EQ(::utimes((dirs.backups / name).c_str(), times), 0);
            older.push_back(name);
        }
        base::testing::write_text(dirs.backups / "notes.txt", "keep me");

        setup::testing::Questions out, err;
        auto made = make_scheduled_backup(dirs.state, dirs.backups, false, std::nullopt, out.stream(), err.stream());
        ASSERT_THAT(made, IsOk());
        EXPECT_EQ(out.text(), made->string() + "\n");

        std::vector<std::string> expected{made->filename().string(), "notes.txt"};
        std::string removals;
        for (std::size_t i = 0; i < older.size(); ++i) {
            // Adding avoids a subtraction of unsigned numbers. With old_kept = 2 and five files, i
            // = 3 and i = 4 stay (5 >= 5, 6 >= 5), while 0, 1 and 2 must be reported as removed.
            if (i + c.old_kept >= older.size()) expected.push_back(older[i]);
            else removals += fmt::format("Removed old backup: {}\n", (dirs.backups / older[i]).string());
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(dirs.backups), expected);
        // Where nothing is to be removed, `removals` is empty, so no full line may appear on the
        // error stream, not even for the unreadable configuration.
        EXPECT_EQ(sorted_lines(err.text()), sorted_lines(removals));
    }
}

TEST(BackupCommand, AnEncryptedBackupWithoutAPassphraseWritesNothing) {
    BackupDirs dirs;
    base::testing::write_text(dirs.state / "backup-config.json", setup::backup_config_text({.retention_count = 1}));
    fs::create_directories(dirs.backups);
    base::testing::write_text(dirs.backups / "drelm_backup_full_20260101_020000.tar.gz", "old");
    setup::testing::Questions out, err;
    EXPECT_THAT(make_scheduled_backup(dirs.state, dirs.backups, true, std::nullopt, out.stream(), err.stream()),
                IsErrWithText(HasSubstr("Passphrase required for encryption")));
    // The whole listing is compared, which catches a removed older file as well as a partly
    // written new one.
    EXPECT_EQ(names_in(dirs.backups), std::vector<std::string>{"drelm_backup_full_20260101_020000.tar.gz"});
    EXPECT_EQ(out.text(), "");
}

// Old backups go only after a new one is made and reads back whole.
TEST(BackupCommand, ABackupThatFailsRemovesNoOlderOne) {
    BackupDirs dirs;
    base::testing::write_text(dirs.state / "backup-config.json", setup::backup_config_text({.retention_count = 1}));
    fs::create_directories(dirs.backups);
    const std::string older = "drelm_backup_full_20260101_020000.tar.gz";
    base::testing::write_text(dirs.backups / older, "old");
    // The lockbox is copied through SQLite; a file that is no database fails the backup.
    base::testing::write_text(dirs.state / "keystore.db", "not a database");

    setup::testing::Questions out, err;
    auto made = make_scheduled_backup(dirs.state, dirs.backups, false, std::nullopt, out.stream(), err.stream());
    EXPECT_FALSE(made.has_value());
    EXPECT_TRUE(fs::exists(dirs.backups / older));
    // A single name, so the failed attempt has left no file of its own behind.
    EXPECT_EQ(names_in(dirs.backups).size(), 1u);
    EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace drelm::acme::cli
