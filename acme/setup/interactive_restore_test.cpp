/*
 * Runs the restore dialog on real backups and checks the questions, the printed lines and the
 * files left behind. A RestoreRun types all answers in advance, then a test takes a backup, alters
 * the installation and calls restore(), so the altered content shows afterwards whether anything
 * was written. Questions and printed lines are captured apart, in asked() and in screen, and each
 * is checked on its own. The last test needs no dialog and tries the passphrase rule on bare
 * files.
 */
#include "acme/setup/interactive_restore.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "acme/setup/testing/pty_session.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/temp_dir_test.hpp"
#include "common/backup_creation.hpp"

namespace drelm::acme::setup {
namespace {

namespace fs = std::filesystem;
using base::testing::ScratchDir;

// An installation with a few files, a backup of it, and the dialog on a pseudo-terminal into
// which `keys` (and then the end-of-file character, so that an unexpected question fails) were
// typed.
struct RestoreRun {
    ScratchDir dir;
    fs::path state = dir / "state";
    testing::Session session;
    testing::Questions screen;
    // Read through `this` when the dialog asks, so a test may set it at any time before restore().
    bool service_active = false;

    explicit RestoreRun(const std::string& keys) : session(keys + "\x04") {
        dir.write("state/acme-config.json", R"({"port": 6446})");
        dir.write("state/ca/config.json", R"({"type": "root"})");
        // The mode set next, 0640, differs from the 0644 an ordinary new file gets under umask
        // 022, so a restore that loses modes is noticed.
        dir.write("state/ca/root.crt", "ROOT CERTIFICATE");
        ::chmod((state / "ca" / "root.crt").c_str(), 0640);
    }

    fs::path backup(bool encrypt, const std::string& passphrase = "backup pass") {
        // The backups directory lies beside the state directory, not in it, so a backup does not
        // take in earlier ones.
        auto made = common::create_backup(state, dir / "backups", encrypt,
                                          encrypt ? std::optional<std::string_view>(passphrase) : std::nullopt);
        EXPECT_TRUE(made.has_value()) << made.error().to_string();
        return *made;
    }

    WizardResult restore(const fs::path& backup) {
        RestoreDialog dialog{.prompter = session.prompter,
                             .out = screen.stream(),
                             .service_active = [this] { return service_active; }};
        return restore_backup_interactive(backup, state, dialog);
    }
    std::string asked() { return session.questions.text(); }
};

// Files made with the umask 022, so that the modes compared are the ones set on purpose.
class InteractiveRestore : public base::testing::TempDirTest {};

TEST_F(InteractiveRestore, APlainBackupConfirmedBringsBackDeletedAndAlteredFilesWithTheirModes) {
    RestoreRun run("y\n");
    const fs::path backup = run.backup(false);
    // One file is deleted and another altered, to cover both creating and overwriting.
    fs::remove(run.state / "ca" / "root.crt");
    run.dir.write("state/acme-config.json", "altered");

    const WizardResult result = run.restore(backup);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(run.dir.read_text("state/ca/root.crt"), "ROOT CERTIFICATE");
    // The file was deleted together with its mode, so 0640 can only come from the backup.
    EXPECT_EQ(mode_of(run.state / "ca" / "root.crt"), 0640u);
    EXPECT_EQ(run.dir.read_text("state/acme-config.json"), R"({"port": 6446})");

    EXPECT_EQ(run.asked().find("passphrase"), std::string::npos);
    EXPECT_NE(run.asked().find("  Proceed with restore? [y/N] "), std::string::npos);
    // The whole text is compared, which also proves that no question was printed to this stream.
    // The 3 files are those written by the constructor of RestoreRun.
    EXPECT_EQ(run.screen.text(),
              "\n  Verifying backup integrity...\n"
              "  \x1b[32m✓\x1b[0m Backup verified: 3 files\n"
              "\n  \x1b[1;31mWARNING:\x1b[0m This will overwrite the current installation at " + run.state.native() +
                  "\n"
                  "\n  Restoring backup...\n"
                  "  \x1b[32m✓\x1b[0m Restore complete\n"
                  "\n  Restart the service to apply changes:\n"
                  "    sudo systemctl restart drelm-acme\n");
}

TEST_F(InteractiveRestore, EnterAtTheConfirmationCancelsAndLeavesTheInstallationAlone) {
    // Enter alone takes the default answer, which is no.
    RestoreRun run("\n");
    const fs::path backup = run.backup(false);
    run.dir.write("state/acme-config.json", "altered");

    const WizardResult result = run.restore(backup);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(run.screen.text().ends_with("  Restore cancelled.\n")) << run.screen.text();
    EXPECT_EQ(run.dir.read_text("state/acme-config.json"), "altered");
}

TEST_F(InteractiveRestore, WhileTheServiceRunsItStopsBeforeTheConfirmation) {
    // No answer is typed: a question would meet the end-of-file character and turn the success
    // expected below into an error.
    RestoreRun run("");
    const fs::path backup = run.backup(false);
    run.dir.write("state/acme-config.json", "altered");
    run.service_active = true;

    const WizardResult result = run.restore(backup);
    ASSERT_TRUE(result.has_value()) << result.error();
    // Nothing may follow this line, neither the overwrite warning nor a restore message.
    EXPECT_TRUE(run.screen.text().ends_with("\n  \x1b[31m✗\x1b[0m Stop the service first: sudo systemctl stop drelm-acme\n"))
        << run.screen.text();
    EXPECT_EQ(run.asked().find("Proceed"), std::string::npos);
    EXPECT_EQ(run.dir.read_text("state/acme-config.json"), "altered");
}

// An encrypted backup renamed without ".enc" is still recognised by its first bytes; the one
// passphrase serves the check and the restore.
TEST_F(InteractiveRestore, AnEncryptedBackupIsAskedForItsPassphraseWhateverItsName) {
    // The passphrase is typed once. A second question for it would swallow the "y" and leave the
    // confirmation with the end-of-file character.
    RestoreRun run("backup pass\ny\n");
    const fs::path encrypted = run.backup(true);
    // Makes sure the name held ".enc" before the renaming; otherwise the test would not show that
    // the first bytes decide.
    ASSERT_NE(encrypted.filename().native().find(".enc"), std::string::npos);
    const fs::path renamed = run.dir / "backups" / "renamed.tar.gz";
    fs::rename(encrypted, renamed);
    run.dir.write("state/ca/root.crt", "altered");

    const WizardResult result = run.restore(renamed);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_NE(run.asked().find("  Backup passphrase: "), std::string::npos);
    EXPECT_EQ(run.dir.read_text("state/ca/root.crt"), "ROOT CERTIFICATE");
}

TEST_F(InteractiveRestore, AWrongPassphraseFailsTheCheckAndNothingIsAskedOrWritten) {
    // The backup is made with the default passphrase "backup pass", so this one cannot open it.
    RestoreRun run("wrong pass\n");
    const fs::path backup = run.backup(true);
    run.dir.write("state/ca/root.crt", "altered");

    const WizardResult result = run.restore(backup);
    ASSERT_FALSE(result.has_value());
    // The same text must be both printed and returned.
    EXPECT_NE(run.screen.text().find("  \x1b[31m✗\x1b[0m Backup verification failed: " + result.error() + "\n"),
              std::string::npos)
        << run.screen.text();
    // Shows that the check failed while decrypting and not for some other reason, such as a
    // missing file.
    EXPECT_NE(result.error().find("Decryption"), std::string::npos) << result.error();
    EXPECT_EQ(run.asked().find("Proceed"), std::string::npos);
    EXPECT_EQ(run.dir.read_text("state/ca/root.crt"), "altered");
}

TEST_F(InteractiveRestore, ThePassphraseQuestionFollowsTheFirstBytesOrTheFileName) {
    ScratchDir dir;
    // Both envelope rows share the nine bytes "DRELM_ENC", whatever follows them; "DRELM_EN" is
    // one byte short. The bytes 1f 8b are how a gzip file begins. Empty content means that the
    // file is not created.
    const struct {
        std::string name;
        std::string content;
        bool asked;
    } cases[] = {
        {"x.enc/drelm_backup_1.tar.gz", "\x1f\x8b plain", false},  // the directory's name does not count
        {"drelm_backup_1.enc.tar.gz", "\x1f\x8b plain", true},
        {"drelm_backup_2.tar.gz", "DRELM_ENCV2 envelope", true},
        {"drelm_backup_3.tar.gz", "DRELM_ENC legacy", true},
        {"drelm_backup_4.tar.gz", "DRELM_EN", false},
        {"missing.tar.gz", "", false},
    };
    for (const auto& c : cases) {
        if (!c.content.empty()) dir.write(c.name, c.content);
        EXPECT_EQ(backup_needs_passphrase(dir / c.name), c.asked) << c.name;
    }
}

}  // namespace
}  // namespace drelm::acme::setup
