/*
 * Drives the real menu through a pseudo-terminal and compares its output byte for byte, colour
 * codes included. A helper thread types the keys while the menu runs on the test's thread, and
 * stdout is diverted to a file, so the prompts drawn on the terminal do not appear in the compared
 * text. The fixture builds an installation with known file modes and puts fake system programs in
 * place. Tests then check the printed text, the modes left on disk and, where nothing may happen,
 * that no fake program ran.
 */
#include "acme/setup/security_menu.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "acme/setup/testing/pty_session.hpp"
#include "base/testing/fake_programs.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/text_file.hpp"

namespace drelm::acme::setup {
namespace {

using base::testing::FakePrograms;
using base::testing::ScratchDir;
using testing::Session;
using testing::Terminal;

constexpr uid_t kNobody = 65534;

// Types each step's keys once the terminal is in the step's mode: the menu reads keys one by one
// with line buffering off, a yes/no question a line with it on.
class Operator {
public:
    // With line_mode set, the keys answer a yes/no question and must end with a newline; otherwise
    // they are single menu keys.
    struct Step {
        std::string keys;
        bool line_mode = false;
    };
    // The thread keeps a reference to the terminal, which must outlive this object, but owns its
    // steps. It starts during construction, so the menu has to be called soon afterwards.
    Operator(const Terminal& terminal, std::vector<Step> steps)
        : thread_([&terminal, steps = std::move(steps)] {
              for (const Step& step : steps) {
                  if (step.line_mode) {
                      // Polls every millisecond for at most 10000 rounds, about ten seconds, and
                      // then types anyway.
                      for (int i = 0; i < 10000 && (terminal.local_modes() & ICANON) == 0; ++i) ::usleep(1000);
                  } else if (!terminal.wait_for_mode_without(ICANON)) {
                      // Gives up on the remaining steps when the menu's key mode does not come.
                      return;
                  }
                  // The 20 ms pause that follows lets the menu take the keys and change mode
                  // before the next step looks at it.
                  terminal.type(step.keys);
                  ::usleep(20000);
              }
          }) {}
    // Joining is required, because destroying a std::thread that is still joinable ends the
    // program.
    ~Operator() { thread_.join(); }

private:
    std::thread thread_;
};

// Standard output, sent to a file while the menu runs.
class CapturedStdout {
public:
    CapturedStdout() {
        // Text buffered earlier must go to the old stdout; without this flush it would land in the
        // capture file.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int file = ::open(dir_.path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDOUT_FILENO);
        ::close(file);
    }
    ~CapturedStdout() { restore(); }
    std::string text() {
        // Restoring first pushes buffered text into the file, so the read below sees all of it.
        restore();
        return dir_.read_text("stdout");
    }

private:
    void restore() {
        // Makes a second call harmless: text() restores early, and the destructor then finds -1
        // and does nothing.
        if (saved_ < 0) return;
        // Must come before the descriptor is switched back, or the last output would go to the
        // real stdout.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    ScratchDir dir_;
    int saved_ = -1;
};

struct MenuRun {
    WizardResult result;
    std::string shown;
};

MenuRun run_menu(const std::filesystem::path& directory, std::vector<Operator::Step> steps) {
    Session session("");
    CapturedStdout out;
    MenuRun run;
    {
        // The inner block makes the typist finish before the output is read, and the session is
        // declared outside it so that the terminal outlives the thread.
        Operator typist(session.terminal, std::move(steps));
        InstallationInfo installation;
        installation.path = directory;
        run.result = security_menu(installation, session.prompter);
    }
    run.shown = out.text();
    return run;
}

const std::string kBanner = "\n\x1b[1;36mSecurity Management\x1b[0m\n\x1b[36m═══════════════════\x1b[0m\n\n";
const std::string kTick = "\x1b[32m✓\x1b[0m";
const std::string kCross = "\x1b[31m✗\x1b[0m";
const std::string kDown = "\x1b[B";
const std::string kUp = "\x1b[A";

// Repeats the layout of the menu's own heading on purpose, so a change there shows up as a failing
// comparison.
std::string heading(const std::string& title) { return "\n  \x1b[33m" + title + "\x1b[0m\n\n"; }

unsigned mode_of(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions());
}

class SecurityMenu : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (::geteuid() != 0) GTEST_SKIP() << "runs the root-only actions: needs root";
        ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
        // The CA key ends up at 0600 and the other two files at 0644, which gives the audit
        // exactly two findings. The modes are set explicitly because the umask affects newly
        // written files.
        dir.write("ca/root.key", "k");
        dir.write("tls/server.key", "k");
        dir.write("acme-config.json", "{}");
        ::chmod(dir.path("ca/root.key").c_str(), 0600);
        ::chmod(dir.path("tls/server.key").c_str(), 0644);
        ::chmod(dir.path("acme-config.json").c_str(), 0644);
        // With these fakes in place the audit reports the drelm user as existing, whatever
        // accounts the host has.
        fakes.add("id");
        fakes.add("getent");
    }
    ScratchDir dir;
    FakePrograms fakes;
};

TEST_F(SecurityMenu, TheAuditShowsEachFindingWithItsLabelAndFailsOnAHighOne) {
    const MenuRun run = run_menu(dir.path(), {{"\r"}});
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.shown, kBanner + heading("Security Audit") +
                             "  Running as root: Yes\n"
                             "  Drelm user exists: Yes\n"
                             "\n"
                             "  \x1b[33m!\x1b[0m Security issues found:\n"
                             "\n"
                             "    [\x1b[31mHIGH\x1b[0m] Sensitive file tls/server.key has permissions 644, should be 600\n"
                             "    [\x1b[33mMEDIUM\x1b[0m] Config file acme-config.json has permissions 644, should be 640 "
                             "or less\n"
                             "\n"
                             "  Audit result: \x1b[31mFAILED\x1b[0m\n");
    EXPECT_EQ(mode_of(dir / "tls/server.key"), 0644u);  // the audit only reads

    ::chmod(dir.path("tls/server.key").c_str(), 0400);
    ::chmod(dir.path("acme-config.json").c_str(), 0640);
    // The modes just set are 0400 for the key and 0640 for the configuration file: stricter than
    // 600 is accepted, and 640 is the permitted limit.
    const MenuRun clean = run_menu(dir.path(), {{"\r"}});
    EXPECT_TRUE(clean.shown.ends_with("  Drelm user exists: Yes\n\n  " + kTick +
                                      " No security issues found\n\n  Audit result: \x1b[32mPASSED\x1b[0m\n"))
        << clean.shown;
}

TEST_F(SecurityMenu, ThePermissionRepairNamesEachFileItSetsTo600) {
    dir.write("keystore.db", "db");
    ::chmod(dir.path("keystore.db").c_str(), 0666);
    // Two steps down from index 0 reach index 2, the permission repair.
    const MenuRun run = run_menu(dir.path(), {{kDown}, {kDown}, {"\r"}});
    ASSERT_TRUE(run.result) << run.result.error();
    // ca/root.key was at 0600 already but is still listed and counted, which makes three.
    // acme-config.json is not among the repaired files.
    EXPECT_EQ(run.shown, kBanner + heading("Fixing Permissions") + "  " + kTick + " keystore.db → 600\n  " + kTick +
                             " ca/root.key → 600\n  " + kTick + " tls/server.key → 600\n\n  Fixed permissions on 3 files\n");
    EXPECT_EQ(mode_of(dir / "keystore.db"), 0600u);
    EXPECT_EQ(mode_of(dir / "tls/server.key"), 0600u);

    const ScratchDir empty;
    const MenuRun none = run_menu(empty.path(), {{kDown}, {kDown}, {"\r"}});
    EXPECT_EQ(none.shown, kBanner + heading("Fixing Permissions") + "\n  Fixed permissions on 0 files\n");
}

TEST_F(SecurityMenu, DeclinedHardeningChangesNothingAndBackReturnsAtOnce) {
    // The last step waits for line mode, since the confirmation reads a whole line and not single
    // keys.
    const MenuRun declined = run_menu(dir.path(), {{kDown}, {"\r"}, {"n\n", true}});
    ASSERT_TRUE(declined.result) << declined.result.error();
    EXPECT_EQ(declined.shown, kBanner + heading("Security Hardening") +
                                  "  This will:\n"
                                  "    - Create drelm user/group\n"
                                  "    - Set ownership on state directory\n"
                                  "    - Restrict permissions on sensitive files\n"
                                  "\n"
                                  "  Hardening cancelled.\n");
    EXPECT_EQ(mode_of(dir / "tls/server.key"), 0644u);
    EXPECT_TRUE(fakes.runs().empty());

    // Going up from the first entry wraps round to the last, "Back".
    const MenuRun back = run_menu(dir.path(), {{kUp}, {"\r"}});
    ASSERT_TRUE(back.result) << back.result.error();
    EXPECT_EQ(back.shown, kBanner);
}

TEST_F(SecurityMenu, HardeningReportsEveryErrorAndTheFilesItSecured) {
    // Exit status 2 is how getent says that an entry was not found, so hardening goes on to
    // groupadd, which is set to fail here.
    fakes.add("getent", 2);
    fakes.add("groupadd", 10);
    fakes.add("chown");
    const MenuRun run = run_menu(dir.path(), {{kDown}, {"\r"}, {"\n", true}});
    ASSERT_TRUE(run.result) << run.result.error();
    const std::string error = "User creation: User/group error: groupadd failed for drelm";
    // The three newlines are the end of the last list line, the blank line before the question and
    // the blank line after the work. The question itself went to the terminal.
    EXPECT_TRUE(run.shown.ends_with("    - Restrict permissions on sensitive files\n\n\n"
                                    "  Hardening completed with 1 errors: " + error + "\n\n  Errors:\n    - " + error + "\n"))
        << run.shown;
    // The modes are tightened although creating the user failed, so one error does not stop the
    // later steps.
    EXPECT_EQ(mode_of(dir / "tls/server.key"), 0600u);
    EXPECT_EQ(mode_of(dir / "acme-config.json"), 0640u);
    EXPECT_EQ(mode_of(dir.path()), 0750u);
}

TEST_F(SecurityMenu, CreateUserConfirmsBothAccounts) {
    // Two steps up wrap from index 0 to 4 and then reach 3, the user creation.
    const MenuRun run = run_menu(dir.path(), {{kUp}, {kUp}, {"\r"}});
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.shown, kBanner + heading("Create Drelm User") + "  " + kTick + " User 'drelm' created/verified\n  " +
                             kTick + " Group 'drelm' created/verified\n");
}

TEST_F(SecurityMenu, WithoutRootTheChangingActionsOnlySayRootIsRequired) {
    const struct {
        std::vector<Operator::Step> keys;
        std::string shown;
    } cases[] = {
        {{{kDown}, {"\r"}},
         heading("Security Hardening") + "  " + kCross +
             " Root privileges required for hardening\n  Please run as root or with sudo.\n"},
        {{{kDown}, {kDown}, {"\r"}}, heading("Fixing Permissions") + "  " + kCross + " Root privileges required\n"},
        {{{kUp}, {kUp}, {"\r"}}, heading("Create Drelm User") + "  " + kCross + " Root privileges required\n"},
    };
    for (const auto& c : cases) {
        // Only the effective ID changes, so the process may switch back to root afterwards.
        ASSERT_EQ(::seteuid(kNobody), 0);
        const MenuRun run = run_menu(dir.path(), c.keys);
        // Root is restored before the result is checked, because a failing ASSERT leaves the test
        // at once and later tests would then run without root.
        ASSERT_EQ(::seteuid(0), 0);
        ASSERT_TRUE(run.result) << run.result.error();
        EXPECT_EQ(run.shown, kBanner + c.shown);
    }
    EXPECT_EQ(mode_of(dir / "tls/server.key"), 0644u);
    EXPECT_TRUE(fakes.runs().empty());
}

TEST_F(SecurityMenu, AFailingPromptIsTheMenusError) {
    // This is the Ctrl-D character. Unlike a refusal for lack of root, a prompt that ends this way
    // must reach the caller as an error.
    const MenuRun run = run_menu(dir.path(), {{"\x04"}});
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "Prompt failed: Quit not allowed in this case");
}

}  // namespace
}  // namespace drelm::acme::setup
