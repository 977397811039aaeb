/*
 * Drives the menu coroutine end to end: a test types a script of keys into a pseudo-terminal, then
 * compares the screens, the questions and the dialogs opened with what it expects. MenuRun holds
 * the terminal, a scratch installation and an environment whose dialogs append a line to `calls`;
 * creating and listing backups has no such hook, so that part works on files in the scratch
 * directory. A test may change `info` or `configure_result` after construction, then calls run()
 * and reads the results. Keys are consumed in order, so a script has to answer each question the
 * menu asks.
 */
#include "acme/setup/maintenance_menu.hpp"

#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "acme/setup/testing/pty_session.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Escape, `[` and `B`: the three bytes a terminal sends for the down arrow in its normal cursor
// mode.
constexpr const char* kDown = "\x1b[B";

// `n` presses of the down arrow, then Enter: the item at index n of a menu.
std::string item(int n) {
    // item(2) is "\x1b[B\x1b[B\r", two arrows and Enter. The count starts at the first entry, so
    // scripts rely on the cursor being there each time a menu opens, also when it comes back after
    // an action.
    std::string keys;
    for (int i = 0; i < n; ++i) keys += kDown;
    return keys + "\r";
}

// The menu on a pseudo-terminal into which `keys` were typed (then the end-of-file character, so
// that a question the script did not expect fails the run), with every dialog it opens recorded.
struct MenuRun {
    // `dir`, `install` and `info` have to stay in this order: members are initialised as declared,
    // and the later ones are built from the earlier.
    base::testing::ScratchDir dir;
    fs::path install = dir / "opt" / "drelm-acme";
    testing::Session session;
    testing::Questions screen;
    InstallationInfo info{.path = install,
                          .version = "0.5.2",
                          .external_url = "https://ca.example.com:6446",
                          .port = 6446,
                          .initialized = true,
                          .service_installed = true,
                          .service_running = false};
    MaintenanceEnvironment environment;
    // One line for each dialog opened, in order: the action's name, then the paths it was given.
    std::vector<std::string> calls;
    // Read when the configure dialog runs, not when the hook is set up, so a test can put an error
    // here at any time before run().
    WizardResult configure_result;

    explicit MenuRun(const std::string& keys) : session(keys + "\x04") {
        // Two small files, one of them in a subdirectory, so that creating a backup has something
        // to archive.
        dir.write("opt/drelm-acme/acme-config.json", R"({"port": 6446})");
        dir.write("opt/drelm-acme/ca/root.crt", "ROOT");
        environment.prompter = session.prompter;
        environment.out = screen.stream();
        environment.backup_directory = dir / "backups";
        // The lambdas below copy `record` with [=] because it is a local of this constructor and a
        // reference would dangle. The copies still hold `this`, so a MenuRun must not be copied or
        // moved once it is built.
        const auto record = [this](std::string call) {
            calls.push_back(std::move(call));
            return WizardResult{};
        };
        environment.uninstall = [=](const fs::path& d) { return record("uninstall " + d.native()); };
        environment.show_status = [=](const fs::path& d) { return record("status " + d.native()); };
        environment.upgrade = [=](const InstallationInfo& i) { return record("upgrade " + i.path.native()); };
        // A coroutine lambda reads its captured `this` through the closure, so the std::function
        // has to outlive the awaited call. The info comes by value and therefore lives in the
        // coroutine's own frame.
        environment.configure = [this](InstallationInfo i, Prompter) -> asio::awaitable<WizardResult> {
            calls.push_back("configure " + i.path.native());
            co_return configure_result;
        };
        environment.security = [=](const InstallationInfo& i, Prompter) { return record("security " + i.path.native()); };
        environment.restore = [=](const fs::path& backup, const fs::path& d) {
            return record("restore " + backup.native() + " into " + d.native());
        };
        environment.schedule = [this](fs::path d, Prompter) -> asio::awaitable<WizardResult> {
            calls.push_back("schedule " + d.native());
            co_return WizardResult{};
        };
    }

    WizardResult run() {
        // The menu gets copies of `info` and `environment`, so changes made before this call
        // count. The coroutine only advances inside io.run(), which returns once no work is left;
        // calling done.get() before it would block forever. An exception thrown in the menu comes
        // out of get() and fails the test.
        asio::io_context io;
        auto done = asio::co_spawn(io, existing_installation_menu(info, environment), asio::use_future);
        io.run();
        return done.get();
    }
    // What the prompt layer wrote. Questions and their choices are found here, while headings,
    // lists and messages are found in `screen`.
    std::string asked() { return session.questions.text(); }
    std::vector<fs::path> backups() {
        std::vector<fs::path> found;
        // The constructor does not create the directory, and iterating a missing one would throw.
        // The order of the entries is unspecified, so tests that index the result first assert
        // that there is just one.
        if (fs::exists(dir / "backups"))
            for (const auto& entry : fs::directory_iterator(dir / "backups")) found.push_back(entry.path());
        return found;
    }
};

// The script picks Status (5), Upgrade (0), Security (3), Status (5) and Exit (6). Picking Status
// twice shows that an action can be repeated.
TEST(MaintenanceMenu, ShowsTheInstallationAndComesBackAfterEachActionUntilExit) {
    MenuRun menu(item(5) + item(0) + item(3) + item(5) + item(6));
    const WizardResult result = menu.run();
    ASSERT_TRUE(result.has_value()) << result.error();
    const std::string d = menu.install.native();
    EXPECT_EQ(menu.calls,
              (std::vector<std::string>{"status " + d, "upgrade " + d, "security " + d, "status " + d}));

    // "═" takes three bytes in UTF-8, so the string constructor that repeats a single char cannot
    // build this rule.
    std::string rule;
    for (int i = 0; i < 62; ++i) rule += "═";
    const std::string start =
        "\r\x1b[2J\r\x1b[H\n"
        "\x1b[36m╔" + rule + "╗\x1b[0m\n"
        "\x1b[36m║         DRELM ACME - Existing Installation Detected         ║\x1b[0m\n"
        "\x1b[36m╚" + rule + "╝\x1b[0m\n"
        "\n  \x1b[1;33mCurrent Installation:\x1b[0m\n\n"
        "    Location:     \x1b[37m" + d + "\x1b[0m\n"
        "    External URL: \x1b[37mhttps://ca.example.com:6446\x1b[0m\n"
        "    Port:         \x1b[37m6446\x1b[0m\n"
        "    Version:      \x1b[37m0.5.2\x1b[0m\n"
        "\n    CA Status:      \x1b[32mInitialized\x1b[0m\n"
        "    Service:        \x1b[33mInstalled (stopped)\x1b[0m\n\n";
    const std::string shown = menu.screen.text();
    EXPECT_TRUE(shown.starts_with(start)) << shown;
    // The banner once; an empty line after every action; the farewell at the end.
    EXPECT_EQ(shown.find("Existing Installation Detected", start.size()), std::string::npos);
    // Of the five newlines in a row, four follow the four actions and the fifth is the empty line
    // ahead of the farewell. Comparing the whole text also proves that nothing else was printed.
    EXPECT_EQ(shown, start + "\n\n\n\n\n  No changes made. Exiting.\n\n");

    const std::string asked = menu.asked();
    for (const std::string_view expected :
         {"What would you like to do?", "Upgrade    - Update binary (creates full backup first)",
          "Configure  - Web UI, TLS, proxy settings", "Backup     - Create, restore, or schedule backups",
          "Security   - Permissions, encryption, hardening", "Uninstall  - Remove installation completely",
          "Status     - Show detailed status", "Exit       - Exit without changes"})
        EXPECT_NE(asked.find(expected), std::string::npos) << expected;
}

// The info is reset after construction and only its path is put back, so the menu sees an
// installation about which nothing else is known.
TEST(MaintenanceMenu, WithoutAConfigurationOnlyTheLocationAndTheStatusesShow) {
    MenuRun menu(item(6));
    menu.info = InstallationInfo();
    menu.info.path = menu.install;
    ASSERT_TRUE(menu.run().has_value());
    const std::string shown = menu.screen.text();
    // The text is matched in one piece from the location to the service status, so a URL, port or
    // version line between them would fail the test.
    EXPECT_NE(shown.find("    Location:     \x1b[37m" + menu.install.native() + "\x1b[0m\n\n"
                         "    CA Status:      \x1b[31mNot initialized\x1b[0m\n"
                         "    Service:        \x1b[2mNot installed\x1b[0m\n\n"),
              std::string::npos)
        << shown;
}

TEST(MaintenanceMenu, UninstallEndsTheMenuAndAFailedDialogEndsItWithItsError) {
    // Nothing is typed after Uninstall but the end-of-file character, so a menu that asked again
    // would fail the run instead of returning success.
    MenuRun uninstall(item(4));
    ASSERT_TRUE(uninstall.run().has_value());
    EXPECT_EQ(uninstall.calls, std::vector<std::string>{"uninstall " + uninstall.install.native()});

    // The keys for Exit are typed but must stay unread: the error from Configure ends the menu
    // first, which the absence of "Exiting" below confirms.
    MenuRun configure(item(1) + item(6));
    configure.configure_result = base::Err(std::string("Failed to write webui-config.json"));
    const WizardResult failed = configure.run();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Failed to write webui-config.json");
    EXPECT_EQ(configure.screen.text().find("Exiting"), std::string::npos);
}

TEST(MaintenanceMenu, CreateListAndRestoreABackupOfTheInstallation) {
    // Create (default directory, not encrypted), List, Restore the one listed, Schedule, Back, Exit.
    MenuRun menu(item(2) + item(0) + "\nn\n" + item(2) + item(2) + item(2) + item(1) + item(0) + item(2) + item(3) +
                 item(2) + item(4) + item(6));
    // In the backup menu the entries are Create (0), Restore (1), List (2), Schedule (3) and Back
    // (4). Each of them returns to the main menu, which is why item(2) comes before every backup
    // choice in the script.
    const WizardResult result = menu.run();
    ASSERT_TRUE(result.has_value()) << result.error() << menu.screen.text();
    const std::vector<fs::path> made = menu.backups();
    ASSERT_EQ(made.size(), 1u);
    const std::string name = made[0].filename().native();
    EXPECT_EQ(name.find(".enc"), std::string::npos);

    const std::string d = menu.install.native();
    // Create and List leave no entry, since the menu does them itself. Restore must name the very
    // file that Create wrote.
    EXPECT_EQ(menu.calls, (std::vector<std::string>{"restore " + made[0].native() + " into " + d, "schedule " + d}));

    const std::string shown = menu.screen.text();
    EXPECT_NE(shown.find("\n\x1b[1;36mBackup Management\x1b[0m\n\x1b[36m═════════════════\x1b[0m\n\n"), std::string::npos);
    EXPECT_NE(shown.find("\n  \x1b[33mCreate Backup\x1b[0m\n\n\n  Creating backup...\n\n  \x1b[32m✓\x1b[0m Backup created "
                         "successfully\n  Location: " + made[0].native() + "\n"),
              std::string::npos)
        << shown;
    // The expected size is taken from the file on disk, in units of 1024 * 1024 bytes, because the
    // length of a compressed archive is not known in advance.
    const std::string row = fmt::format("  {:<50} {:>10.2f} MB {:>10}\n", name,
                                        static_cast<double>(fs::file_size(made[0])) / 1048576.0, "No");
    // The header is 50 columns for the file, a space, 12 for the size, a space and 10 for the
    // encryption: 74 in all, the length of the dashed line.
    EXPECT_NE(shown.find("\n  \x1b[33mAvailable Backups\x1b[0m\n\n  File" + std::string(46, ' ') + " " +
                         std::string(8, ' ') + "Size  Encrypted\n  " + std::string(74, '-') + "\n" + row +
                         "\n  Total: 1 backup(s)\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\n  \x1b[33mRestore from Backup\x1b[0m\n\n  Available backups:\n\n"), std::string::npos);

    const std::string asked = menu.asked();
    EXPECT_NE(asked.find("  Backup directory [" + (menu.dir / "backups").native() + "]: "), std::string::npos);
    EXPECT_NE(asked.find("  Encrypt backup? [Y/n] "), std::string::npos);
    EXPECT_EQ(asked.find("passphrase"), std::string::npos);
    // An archive of the two small files stays under 5243 bytes, about 0.005 MB, and so rounds to
    // 0.00.
    EXPECT_NE(asked.find(name + " (0.00 MB)"), std::string::npos) << asked;
    EXPECT_NE(asked.find("Enter custom path"), std::string::npos);
}

TEST(MaintenanceMenu, AnEncryptedBackupIsAskedForTwiceAndShowsAsEncrypted) {
    // Enter takes the default directory, and Enter at [Y/n] means yes. "one" and "two" differ, so
    // both passphrase questions come again and the matching pair is accepted. On restore, index 1
    // is the custom path, as the single backup holds index 0.
    MenuRun menu(item(2) + item(0) + "\n\n" + "one\ntwo\n" + "secret pass\nsecret pass\n" + item(2) + item(1) +
                 item(1) + "/some/where.tar.gz\n" + item(6));
    const WizardResult result = menu.run();
    ASSERT_TRUE(result.has_value()) << result.error() << menu.screen.text();
    const std::vector<fs::path> made = menu.backups();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_NE(made[0].filename().native().find(".enc"), std::string::npos);
    // The typed path does not have to exist, because the restore hook records it without opening
    // it.
    EXPECT_EQ(menu.calls, std::vector<std::string>{"restore /some/where.tar.gz into " + menu.install.native()});

    const std::string asked = menu.asked();
    EXPECT_NE(asked.find("  Backup passphrase: "), std::string::npos);
    EXPECT_NE(asked.find("  Confirm passphrase: "), std::string::npos);
    EXPECT_NE(asked.find("Passphrases don't match"), std::string::npos);
    EXPECT_NE(asked.find(" MB) [encrypted]"), std::string::npos) << asked;
    EXPECT_NE(asked.find("  Backup file path: "), std::string::npos);
}

TEST(MaintenanceMenu, WithNoBackupsEnterAtThePathQuestionGoesBackToTheMenu) {
    // With no backup to offer, Restore skips the selection and asks for a path at once; the lone
    // "\n" is the empty answer that cancels. List then reports the same missing backups without
    // asking anything.
    MenuRun menu(item(2) + item(1) + "\n" + item(2) + item(2) + item(6));
    const WizardResult result = menu.run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(menu.calls.empty());
    const std::string none = "  No backups found in " + (menu.dir / "backups").native() + "\n";
    const std::string shown = menu.screen.text();
    EXPECT_NE(shown.find("\n  \x1b[33mRestore from Backup\x1b[0m\n\n" + none + "\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\n  \x1b[33mAvailable Backups\x1b[0m\n\n" + none), std::string::npos) << shown;
    EXPECT_NE(menu.asked().find("  Enter backup file path (or press Enter to cancel): "), std::string::npos);
}

}  // namespace
}  // namespace drelm::acme::setup
