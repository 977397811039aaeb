/*
 * Runs the prompts against a pseudo-terminal and compares both the answers and the text of the
 * questions. Tests of line questions hand their keys to the session at the start. The menu and
 * password tests use a LateTypist thread, which waits for the terminal's mode to change before
 * each entry, because the prompt blocks the test's own thread. Pipes stand in for input that is no
 * terminal, and the interrupt test forks a child that a signal can end while the parent looks at
 * the terminal.
 */
#include "acme/setup/prompts.hpp"

#include "acme/setup/testing/pty_session.hpp"

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace drelm::acme::setup {
namespace {

using testing::Questions;
using testing::Session;
using testing::Terminal;

TEST(Prompter, InputShowsTheDefaultAndTakesItForAnEmptyLine) {
    struct Case {
        const char* keys;
        std::optional<std::string_view> default_answer;
        const char* question;
        const char* answer;
    };
    const Case cases[] = {
        {"/srv/ca\n", "/opt/drelm-acme", "Directory [/opt/drelm-acme]: ", "/srv/ca"},
        {"\n", "/opt/drelm-acme", "Directory [/opt/drelm-acme]: ", "/opt/drelm-acme"},
        {"\n", std::nullopt, "Directory: ", ""},
        // Kept as typed, blanks included; only the line end goes. A terminal in raw mode ends
        // lines with a carriage return too.
        {" a b \n", std::nullopt, "Directory: ", " a b "},
        {"DELETE\r\n", std::nullopt, "Directory: ", "DELETE"},
        // The terminal's own line editing: the erase character takes back the last one.
        {"DELETEX\x7f\n", std::nullopt, "Directory: ", "DELETE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // A new session for each case, so that neither unread keys nor earlier questions carry
        // over.
        Session session(c.keys);
        const auto answer = session.prompter.input("Directory", c.default_answer);
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        EXPECT_EQ(*answer, c.answer);
        // Compares the whole output, so a question asked twice would fail as well.
        EXPECT_EQ(session.questions.text(), c.question);
    }
}

TEST(Prompter, ConfirmAsksAgainUntilTheAnswerIsYesNoOrEmpty) {
    struct Case {
        const char* keys;
        bool default_answer;
        bool answer;
        // Counts the refused answers too: "maybe" and "yess" are turned down before "y" is taken,
        // which makes 3.
        int times_asked;
    };
    const Case cases[] = {
        {"y\n", false, true, 1},        {"YES\n", false, true, 1},  {" n \n", true, false, 1},
        {"No\n", true, false, 1},       {"\n", false, false, 1},    {"\n", true, true, 1},
        {"maybe\nyess\ny\n", false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Session session(c.keys);
        const auto answer = session.prompter.confirm("Delete /srv/ca and all contents?", c.default_answer);
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        EXPECT_EQ(*answer, c.answer);
        std::string expected;
        for (int i = 0; i < c.times_asked; ++i)
            expected += c.default_answer ? "Delete /srv/ca and all contents? [Y/n] " : "Delete /srv/ca and all contents? [y/N] ";
        EXPECT_EQ(session.questions.text(), expected);
    }
}

TEST(Prompter, EachAnswerTakesOnlyItsOwnLine) {
    // Both lines are waiting before the first question. If confirm read past its own newline, the
    // second question would lose part of "DELETE".
    Session session("y\nDELETE\n");
    const auto first = session.prompter.confirm("Sure?", false);
    const auto second = session.prompter.input("Type 'DELETE' to confirm");
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_TRUE(*first);
    EXPECT_EQ(*second, "DELETE");
}

TEST(Prompter, FailsWithoutATerminalOrAtTheEndOfInput) {
    // Not a terminal: nothing is shown and no default is taken.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // An acceptable answer is waiting in the pipe, so the failure below can only come from the
    // terminal check and not from missing input.
    ASSERT_EQ(::write(pipe_fds[1], "y\n", 2), 2);
    {
        Questions questions;
        Prompter prompter(pipe_fds[0], questions.stream());
        // The default is yes, so falling back on it would show up as a successful answer.
        const auto answer = prompter.confirm("Sure?", true);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().to_string(), "Prompt failed: standard input is not a terminal");
        const auto line = prompter.input("Directory", "/opt/drelm-acme");
        ASSERT_FALSE(line.has_value());
        EXPECT_EQ(questions.text(), "");
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    // The end-of-file character, at the start of a line or after a half-typed one: a
    // confirmation cut short is no answer.
    for (const char* keys : {"\x04", "DELETE\x04\x04"}) {
        SCOPED_TRACE(keys);
        // While the terminal collects lines, Ctrl-D hands over what is pending. At the start of a
        // line that is nothing, and the read returns 0. After "DELETE" the first one delivers the
        // six letters and the second gives the 0, so read_line ends with a partial line that it
        // must reject.
        Session session(keys);
        const auto answer = session.prompter.input("Type 'DELETE' to confirm");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().to_string(), "Prompt failed: end of input");
    }
}

// Types `keys` from another thread once the prompter has turned off `modes`, as an operator
// answers what is on the screen.
class LateTypist {
public:
    // The terminal is captured by reference and has to outlive this object; the keys are moved
    // into the thread. Each entry is typed in one go, be it a key, an escape sequence or a whole
    // line.
    LateTypist(const Terminal& terminal, tcflag_t modes, std::vector<std::string> keys)
        : thread_([&terminal, modes, keys = std::move(keys)] {
              for (const std::string& key : keys) {
                  // If the mode never changes, the remaining keys are not typed.
                  if (!terminal.wait_for_mode_without(modes)) return;
                  terminal.type(key);
                  // The prompter has to read the key before the next one is judged by its mode.
                  ::usleep(20000);
              }
          }) {}
    // Waits for the thread, which still uses the terminal. The tests keep the typist in an inner
    // block, so typing is over before they check results.
    ~LateTypist() { thread_.join(); }

private:
    std::thread thread_;
};

// The order matters: the expected choices in the menu tests are indexes into this list.
const std::vector<std::string> kItems = {"Purge and reinstall", "Continue", "Cancel installation"};

TEST(PrompterSelect, ArrowsMoveEnterChoosesEscapeCannotLeave) {
    struct Case {
        std::vector<std::string> keys;
        std::size_t preselected;
        std::size_t chosen;
    };
    // Followed through the three items: two "\x1bOA" from 0 go to 2 and then 1; "j", "j", "k" from
    // 0 go to 1, 2 and back to 1. "\x1b[C" ends in a letter that select does not act on, so the
    // cursor stays where it was.
    const Case cases[] = {
        {{"\n"}, 2, 2},
        {{"\r"}, 0, 0},
        {{"\x1b[A", "\n"}, 2, 1},
        {{"\x1b[B", "\n"}, 2, 0},       // wraps round from the last item
        {{"\x1bOA", "\x1bOA", "\n"}, 0, 1},  // application-mode arrows; up from the first wraps
        {{"j", "j", "k", "\n"}, 0, 1},
        // Escape alone and q are ignored, and so are other keys and sequences.
        {{"\x1b", "q", "x", "\x1b[C", "\n"}, 1, 1},
        {{"\x1b[1;5B", "\n"}, 0, 1},
        // A preselection past the end starts on the first item.
        {{"\n"}, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.front());
        Session session("");
        const tcflag_t before = session.terminal.local_modes();
        // Starts as an error so that it can be declared outside the typist's block, and so that a
        // prompt that was never asked cannot pass for an answer.
        PromptResult<std::size_t> chosen = base::Err(PromptError{"not asked"});
        {
            // Has to exist before select is called, since select does not return until a key has
            // chosen an item. It waits for both flags because the menu clears both.
            LateTypist typist(session.terminal, ICANON | ECHO, c.keys);
            chosen = session.prompter.select("What would you like to do?", kItems, c.preselected);
        }
        ASSERT_TRUE(chosen.has_value()) << chosen.error().to_string();
        EXPECT_EQ(*chosen, c.chosen);
        // The mode has to be back once select has returned, not just when the program ends.
        EXPECT_EQ(session.terminal.local_modes(), before);
        // The menu is drawn on the prompter's output and replaced by the choice.
        const std::string shown = session.questions.text();
        EXPECT_NE(shown.find("What would you like to do?:\n"), std::string::npos);
        // The captured text keeps the earlier drawings along with their escape codes, so only its
        // end can show the line that replaced the menu.
        EXPECT_TRUE(shown.ends_with("What would you like to do?: " + kItems[c.chosen] + "\n")) << shown;
    }
}

TEST(PrompterSelect, EndOfInputIsAnAbortThatRestoresTheMode) {
    Session session("");
    const tcflag_t before = session.terminal.local_modes();
    PromptResult<std::size_t> chosen = base::Err(PromptError{"not asked"});
    {
        // The cursor moves first, so the test also shows that an item merely reached is not
        // returned when the menu is aborted.
        LateTypist typist(session.terminal, ICANON, {"\x1b[B", "\x04"});
        chosen = session.prompter.select("Pick", kItems, 0);
    }
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().to_string(), "Prompt failed: Quit not allowed in this case");
    EXPECT_EQ(session.terminal.local_modes(), before);

    int pipe_fds[2];
    // Nothing is written to this pipe and its write end stays open, so a prompt that read before
    // checking for a terminal would hang here instead of failing.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    Questions questions;
    Prompter piped(pipe_fds[0], questions.stream());
    EXPECT_EQ(piped.select("Pick", kItems, 0).error().to_string(), "Prompt failed: standard input is not a terminal");
    EXPECT_FALSE(piped.password("Password").has_value());
    EXPECT_EQ(questions.text(), "");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(PrompterPassword, IsNotEchoedAndIsAskedAgainWhenEmptyOrMismatched) {
    struct Case {
        std::vector<std::string> keys;
        bool confirm;
        const char* password;
        const char* questions;
    };
    // The expected text has a line break after each question because the prompter writes it
    // itself. In the last case "one" and "two" differ, so both questions return after the mismatch
    // text and four lines are used up.
    const Case cases[] = {
        {{"s3cret pass\n"}, false, "s3cret pass", "Password: \n"},
        {{"\n", "x\n"}, false, "x", "Password: \nPassword: \n"},
        {{"one\n", "two\n", "abc\n", "abc\n"}, true, "abc",
         "Password: \nConfirm password: \nPasswords do not match\nPassword: \nConfirm password: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.questions);
        Session session("");
        const tcflag_t before = session.terminal.local_modes();
        PromptResult<base::SecretString> password = base::Err(PromptError{"not asked"});
        {
            // Echo comes back between two entries, so waiting for it to go off again ties each
            // line to its own hidden read.
            LateTypist typist(session.terminal, ECHO, c.keys);
            password = c.confirm ? session.prompter.password("Password", PasswordConfirmation{"Confirm password",
                                                                                              "Passwords do not match"})
                                 : session.prompter.password("Password");
        }
        ASSERT_TRUE(password.has_value()) << password.error().to_string();
        EXPECT_EQ(password->view(), c.password);
        EXPECT_EQ(session.questions.text(), c.questions);
        EXPECT_EQ(session.terminal.local_modes(), before);
        // An echo would appear on the terminal's side and not among the questions, so that is
        // where the password is looked for.
        EXPECT_EQ(session.terminal.shown().find(c.password), std::string::npos);
    }
}

TEST(PrompterNumberAndText, AskAgainUntilTheAnswerFits) {
    // The first number refuses "65536" (too large), "-1" (a sign) and " 80" (a blank) before it
    // takes 8443, so it asks four times. The next empty line gives the second number its default,
    // and the one after it makes text ask again before "name".
    Session session("65536\n-1\n 80\n8443\n\n\nname\n");
    const auto port = session.prompter.number("ACME server port", 6446);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(*port, 8443);
    const auto default_port = session.prompter.number("Admin UI port", 6447);
    ASSERT_TRUE(default_port.has_value());
    EXPECT_EQ(*default_port, 6447);
    const auto name = session.prompter.text("Path to PFX file", std::nullopt);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, "name");
    EXPECT_EQ(session.questions.text(),
              "ACME server port [6446]: ACME server port [6446]: ACME server port [6446]: ACME server port [6446]: "
              "Admin UI port [6447]: Path to PFX file: Path to PFX file: ");
}

// An interrupting signal during a prompt that changed the mode: the process ends by the signal,
// and the terminal has its mode back.
TEST(PrompterInterrupt, CtrlCRestoresTheTerminalMode) {
    // Both prompts that change the mode are covered; they clear different flags, so the parent
    // waits for a different one in each round.
    for (const bool menu : {true, false}) {
        SCOPED_TRACE(menu ? "menu" : "password");
        Terminal terminal;
        const tcflag_t before = terminal.local_modes();
        // Without ISIG the terminal would pass Ctrl-C on as a plain byte and no signal would be
        // sent.
        ASSERT_TRUE(before & ISIG);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The pseudo-terminal becomes the child's controlling terminal, so Ctrl-C reaches it.
            ::setsid();
            // Only a session leader can take a controlling terminal, so this has to follow setsid.
            // The exit codes tell failures apart: 3 means the terminal could not be taken, 4 that
            // the prompt returned instead of being ended by the signal.
            if (::ioctl(terminal.reader(), TIOCSCTTY, 0) != 0) ::_exit(3);
            // The questions are not examined here; only the terminal's mode and the way the child
            // ends count.
            std::FILE* out = std::fopen("/dev/null", "w");
            Prompter prompter(terminal.reader(), out);
            if (menu)
                (void)prompter.select("Pick", kItems, 0);
            else
                (void)prompter.password("Password");
            ::_exit(4);
        }
        // TerminalMode installs its handlers before it changes the terminal, so once the flag is
        // seen cleared, Ctrl-C is sure to meet them.
        ASSERT_TRUE(terminal.wait_for_mode_without(menu ? ICANON : ECHO));
        terminal.type("\x03");
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Fails if the handler restored the mode but kept the signal to itself, since the child
        // would then not have died from it.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGINT);
        // Read after the child is gone, so the mode seen here is the one it left behind.
        EXPECT_EQ(terminal.local_modes(), before);
    }
}

}  // namespace
}  // namespace drelm::acme::setup
