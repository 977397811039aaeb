/*
 * Asks questions on an output stream and reads the answers one byte at a time from a descriptor.
 * Line questions go through ask, which checks for a terminal, writes the question and hands over
 * to read_line; confirm, text and number repeat it until an answer fits. The password and the menu
 * hold a TerminalMode object while they read, and its saved state is mirrored in globals for the
 * signal handler. Those globals have room for one changed mode, so two such prompts must not
 * overlap.
 */
#include "acme/setup/prompts.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

namespace drelm::acme::setup {
namespace {

// The mode a signal handler puts back when a signal ends the process in the middle of a prompt
// that changed it. A signal handler can reach nothing else, hence these few globals; one prompt
// reads at a time.
constexpr int kInterruptingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Tells the handler whether the descriptor and mode below are filled in and still need restoring.
std::atomic<bool> g_mode_changed{false};
int g_mode_fd = -1;
struct termios g_saved_mode {};
struct sigaction g_previous_actions[std::size(kInterruptingSignals)] {};

// Uses only calls that POSIX allows inside a signal handler. The previous action has to be back in
// place before the raise, or the signal would come straight back here.
extern "C" void restore_mode_and_reraise(int signal) {
    if (g_mode_changed.load()) ::tcsetattr(g_mode_fd, TCSANOW, &g_saved_mode);
    for (std::size_t i = 0; i < std::size(kInterruptingSignals); ++i)
        if (kInterruptingSignals[i] == signal) ::sigaction(signal, &g_previous_actions[i], nullptr);
    // Blocked while this handler runs, so it takes its previous course right after.
    ::raise(signal);
}

// Changes the terminal's local modes for the life of the object; the previous mode comes back
// when it ends, or from the signal handler when an interrupting signal comes first.
class TerminalMode {
public:
    TerminalMode(int fd, tcflag_t cleared_local_flags) : fd_(fd) {
        if (::tcgetattr(fd, &saved_) != 0) return;
        // The descriptor and mode are stored before the flag is raised, and the handlers are
        // installed after it, so a handler that runs finds a complete mode to put back. The
        // terminal itself changes last.
        g_mode_fd = fd;
        g_saved_mode = saved_;
        g_mode_changed = true;
        struct sigaction action {};
        action.sa_handler = restore_mode_and_reraise;
        ::sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kInterruptingSignals); ++i)
            ::sigaction(kInterruptingSignals[i], &action, &g_previous_actions[i]);
        struct termios changed = saved_;
        // ISIG is left alone unless the caller names it, so Ctrl-C still raises a signal while the
        // mode is changed.
        changed.c_lflag &= ~cleared_local_flags;
        // These two matter once ICANON is cleared: a read then waits without a time limit and
        // returns as soon as one byte is there.
        changed.c_cc[VMIN] = 1;
        changed.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(fd, TCSANOW, &changed) == 0;
    }
    ~TerminalMode() {
        // When the mode could not be read, nothing was changed and there is nothing to undo.
        if (!g_mode_changed) return;
        ::tcsetattr(fd_, TCSANOW, &saved_);
        g_mode_changed = false;
        // The handlers go last: a signal that arrives before this point is still passed on to its
        // previous action.
        for (std::size_t i = 0; i < std::size(kInterruptingSignals); ++i)
            ::sigaction(kInterruptingSignals[i], &g_previous_actions[i], nullptr);
    }
    // A copy that ended first would restore the terminal while the original still relied on the
    // changed mode.
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

    bool active() const { return active_; }

private:
    int fd_;
    struct termios saved_ {};
    // True once the terminal has accepted the changed mode; select gives up without it.
    bool active_ = false;
};

// The digit check comes first because std::stoul would accept "-1" and " 80", and the length limit
// keeps its result in range. "65536" passes both and fails the last comparison; "00080" is
// accepted as 80.
bool is_decimal_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoul(std::string(text)) <= 65535;
}

// Whether another byte arrives within a moment: a lone Escape key is one byte, an arrow key the
// same byte followed at once by the rest of its sequence.
bool more_input_soon(int fd) {
    struct pollfd waiting {fd, POLLIN, 0};
    // Waits at most 50 milliseconds; a timeout (0) and a failed poll (-1) both count as no further
    // input.
    return ::poll(&waiting, 1, 50) > 0;
}

}  // namespace

std::string PromptError::to_string() const { return "Prompt failed: " + detail; }

Prompter Prompter::terminal() { return Prompter(STDIN_FILENO, stderr); }

PromptResult<std::string> Prompter::input(std::string_view prompt, std::optional<std::string_view> default_answer) {
    auto answer = ask(default_answer ? fmt::format("{} [{}]: ", prompt, *default_answer) : fmt::format("{}: ", prompt));
    // Only a truly empty line takes the default; a line of blanks is returned as typed.
    if (answer && answer->empty() && default_answer) return std::string(*default_answer);
    return answer;
}

PromptResult<bool> Prompter::confirm(std::string_view question, bool default_answer) {
    const std::string text = fmt::format("{} {} ", question, default_answer ? "[Y/n]" : "[y/N]");
    for (;;) {
        auto answer = ask(text);
        // An error leaves the loop, so a closed terminal does not repeat the question forever.
        if (!answer) return base::Err(std::move(answer).error());
        std::string word = *answer;
        const auto first = word.find_first_not_of(" \t");
        // Trims blanks on both sides: for " n " the first and last other characters are both at 1,
        // which gives substr(1, 1), "n". A line of blanks alone becomes empty and takes the
        // default.
        word = first == std::string::npos ? std::string() : word.substr(first, word.find_last_not_of(" \t") - first + 1);
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        if (word.empty()) return default_answer;
        if (word == "y" || word == "yes") return true;
        if (word == "n" || word == "no") return false;
    }
}

PromptResult<std::string> Prompter::text(std::string_view prompt, std::optional<std::string_view> default_answer,
                                         bool allow_empty) {
    for (;;) {
        auto answer = input(prompt, default_answer);
        // A non-empty default has already replaced an empty line inside input, so an empty answer
        // here had nothing to fall back on.
        if (!answer || !answer->empty() || allow_empty) return answer;
    }
}

PromptResult<void> Prompter::acknowledge(std::string_view text) {
    auto line = ask(std::string(text) + "\n");
    if (!line) return base::Err(std::move(line).error());
    return {};
}

PromptResult<std::uint16_t> Prompter::number(std::string_view prompt, std::uint16_t default_answer) {
    const std::string shown = std::to_string(default_answer);
    for (;;) {
        auto answer = input(prompt, shown);
        if (!answer) return base::Err(std::move(answer).error());
        // The check has bounded the text, so the conversion cannot throw and the cast loses
        // nothing. The default comes back as text and takes the same path.
        if (is_decimal_port(*answer)) return static_cast<std::uint16_t>(std::stoul(*answer));
    }
}

PromptResult<base::SecretString> Prompter::password(std::string_view prompt,
                                                    const std::optional<PasswordConfirmation>& confirmation) {
    // Does the work of ask in separate steps, because echo has to go off between the question and
    // the read.
    const auto read_hidden = [this](std::string_view question) -> PromptResult<base::SecretString> {
        for (;;) {
            std::fflush(stdout);
            if (::isatty(input_) != 1) return base::Err(PromptError{"standard input is not a terminal"});
            auto shown = show(fmt::format("{}: ", question));
            if (!shown) return base::Err(std::move(shown).error());
            // Holds an error until the read replaces it, since the result has to outlive the block
            // that hides the typing.
            PromptResult<std::string> line = base::Err(PromptError{"end of input"});
            {
                // Only ECHO is cleared: the terminal still collects whole lines, so its erase key
                // works. The block ends before the line break is shown, so echo is back by then.
                TerminalMode hidden(input_, ECHO);
                line = read_line();
            }
            // The operator's Enter was not echoed either.
            auto ended = show("\n");
            // A failed read is reported ahead of a failed write of the line break.
            if (!line) return base::Err(std::move(line).error());
            if (!ended) return base::Err(std::move(ended).error());
            if (!line->empty()) return base::SecretString::take(*line);
        }
    };
    for (;;) {
        auto first = read_hidden(prompt);
        // Returns either the error or, when no second entry is wanted, the password itself.
        if (!first || !confirmation) return first;
        auto second = read_hidden(confirmation->prompt);
        if (!second) return second;
        if (first->view() == second->view()) return first;
        auto shown = show(confirmation->mismatch + "\n");
        if (!shown) return base::Err(std::move(shown).error());
    }
}

PromptResult<std::size_t> Prompter::select(std::string_view prompt, std::span<const std::string> items,
                                           std::size_t preselected) {
    std::fflush(stdout);
    if (::isatty(input_) != 1) return base::Err(PromptError{"standard input is not a terminal"});
    if (items.empty()) return base::Err(PromptError{"a menu without items"});
    std::size_t current = preselected < items.size() ? preselected : 0;
    // Lives until the function returns, so each return below also restores the terminal.
    TerminalMode keys(input_, ICANON | ECHO);
    if (!keys.active()) return base::Err(PromptError{std::strerror(errno)});

    // One line for the prompt and one for each item: three items make 4, the distance the cursor
    // goes up before a redraw. This counts on no entry taking more than one screen line.
    const std::size_t lines = items.size() + 1;
    const auto draw = [&](bool again) {
        std::string screen;
        // Moves up to the prompt line and clears from there to the end of the screen.
        if (again) screen += fmt::format("\x1b[{}A\x1b[J", lines);
        screen += fmt::format("{}:\n", prompt);
        for (std::size_t i = 0; i < items.size(); ++i)
            screen += i == current ? fmt::format("\x1b[36m❯ {}\x1b[0m\n", items[i]) : fmt::format("  {}\n", items[i]);
        return show(screen);
    };
    if (auto drawn = draw(false); !drawn) return base::Err(std::move(drawn).error());
    for (;;) {
        auto key = read_key_byte();
        if (!key) return base::Err(PromptError{std::string(kQuitNotAllowed)});
        int step = 0;
        // Enter arrives as a carriage return when the terminal does not translate it to a newline.
        if (*key == '\n' || *key == '\r') {
            auto shown = show(fmt::format("\x1b[{}A\x1b[J{}: {}\n", lines, prompt, items[current]));
            if (!shown) return base::Err(std::move(shown).error());
            return current;
        }
        // Without ICANON, Ctrl-D is delivered as an ordinary byte instead of ending the input.
        if (*key == '\x04') return base::Err(PromptError{std::string(kQuitNotAllowed)});
        if (*key == 'k') step = -1;
        if (*key == 'j') step = 1;
        if (*key == '\x1b') {
            // Escape leaves nothing: only an arrow key's sequence moves the cursor.
            if (!more_input_soon(input_)) continue;
            auto introducer = read_key_byte();
            if (!introducer) return base::Err(PromptError{std::string(kQuitNotAllowed)});
            // Arrow sequences continue with '[' or, in application mode, 'O'. Any other byte here
            // is dropped together with the Escape.
            if (*introducer != '[' && *introducer != 'O') continue;
            char final_byte = 0;
            // Reads to the byte that ends the sequence, so that parameters are not taken for keys:
            // in "\x1b[1;5B" the "1;5" is skipped and 'B' moves down.
            do {
                auto next = read_key_byte();
                if (!next) return base::Err(PromptError{std::string(kQuitNotAllowed)});
                final_byte = *next;
            } while (final_byte < 0x40 || final_byte > 0x7e);
            if (final_byte == 'A') step = -1;
            if (final_byte == 'B') step = 1;
        }
        if (step == 0) continue;
        // Wraps at both ends. Adding the size before subtracting keeps the unsigned value from
        // going below zero: up from 0 of 3 items gives (0 + 3 - 1) % 3 = 2, and down from 2 gives
        // 0.
        current = step == 1 ? (current + 1) % items.size() : (current + items.size() - 1) % items.size();
        if (auto drawn = draw(true); !drawn) return base::Err(std::move(drawn).error());
    }
}

PromptResult<void> Prompter::show(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), output_) != text.size() || std::fflush(output_) != 0)
        return base::Err(PromptError{std::strerror(errno)});
    return {};
}

PromptResult<char> Prompter::read_key_byte() {
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(input_, &c, 1);
        if (n == 1) return c;
        // A signal whose handler returned is no reason to fail; the read starts over.
        if (n < 0 && errno == EINTR) continue;
        return base::Err(PromptError{n == 0 ? "end of input" : std::strerror(errno)});
    }
}

PromptResult<std::string> Prompter::ask(std::string_view question) {
    // Whatever the command printed before belongs above the question.
    std::fflush(stdout);
    // Checked before anything is written, so a question nobody can answer is not shown.
    if (::isatty(input_) != 1) return base::Err(PromptError{"standard input is not a terminal"});
    if (std::fwrite(question.data(), 1, question.size(), output_) != question.size() || std::fflush(output_) != 0)
        return base::Err(PromptError{std::strerror(errno)});
    return read_line();
}

PromptResult<std::string> Prompter::read_line() {
    // One byte at a time, so that nothing after the line end is taken from the next answer.
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(input_, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Err(PromptError{std::strerror(errno)});
        }
        // A line cut short by the end of input is no answer: a half-typed confirmation must not
        // count as given.
        if (n == 0) return base::Err(PromptError{"end of input"});
        if (c == '\n') break;
        line += c;
    }
    // Drops one carriage return before the newline, so "DELETE\r" still compares equal to
    // "DELETE".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace drelm::acme::setup
