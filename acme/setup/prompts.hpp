#pragma once
// Questions asked of the operator on the terminal: a line of text (with a default taken for an
// empty answer), a number, a hidden password, a yes/no question and a menu chosen with the arrow
// keys. The question goes to standard error, so that it stays on the screen when the command's
// own output is redirected; the answer is read from standard input, which has to be a terminal:
// without one there is nobody to answer, and the question fails instead of taking a default.
//
// The password and the menu change the terminal's mode while they read (no echo; no line
// buffering). The previous mode is put back on every way out: an answer, an error, and also an
// interrupting signal (Ctrl-C), which restores the mode and then takes its ordinary course.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace drelm::acme::setup {

struct PromptError {
    std::string detail;

    // "Prompt failed: " followed by the detail ("standard input is not a terminal", "end of input").
    std::string to_string() const;
};

// The detail of a menu that ended without a choice: a menu cannot be left without one.
inline constexpr std::string_view kQuitNotAllowed = "Quit not allowed in this case";

// The second entry of a password that is to be typed twice.
struct PasswordConfirmation {
    std::string prompt;    // asked for the second entry
    std::string mismatch;  // shown when the two differ, before both are asked again
};

template <typename T>
using PromptResult = base::Result<T, PromptError>;

class Prompter {
public:
    // Reads answers from `input` (a terminal) and writes questions to `output`.
    Prompter(int input, std::FILE* output) : input_(input), output_(output) {}

    // Standard input and standard error.
    static Prompter terminal();

    // Shows "<prompt> [<default>]: " (or "<prompt>: " without a default) and returns the line
    // typed, without its line end and otherwise as typed; an empty line gives the default.
    PromptResult<std::string> input(std::string_view prompt, std::optional<std::string_view> default_answer = {});

    // Shows "<question> [y/N] " (or "[Y/n]") until the answer is "y", "yes", "n", "no" (any case,
    // blanks around it ignored) or empty, which gives `default_answer`.
    PromptResult<bool> confirm(std::string_view question, bool default_answer);

    // Like `input`, but an empty line without a default is asked again unless `allow_empty`.
    PromptResult<std::string> text(std::string_view prompt, std::optional<std::string_view> default_answer,
                                   bool allow_empty = false);

    // Shows `text` on its own line and waits for one line (its content is not looked at).
    PromptResult<void> acknowledge(std::string_view text);

    // Shows "<prompt> [<default>]: " until the answer is a decimal number from 0 to 65535; an
    // empty line gives the default.
    PromptResult<std::uint16_t> number(std::string_view prompt, std::uint16_t default_answer);

    // Shows "<prompt>: " and reads a line with echo off; an empty line is asked again. With a
    // confirmation the password is asked a second time, and when the two differ the mismatch
    // text is shown and both are asked again.
    PromptResult<base::SecretString> password(std::string_view prompt,
                                              const std::optional<PasswordConfirmation>& confirmation = {});

    // Shows `prompt` and the items, one a line, the current one marked; the arrow keys (or j/k)
    // move, Enter chooses. The cursor starts on `preselected`. Escape and q do not leave; the end
    // of input or Ctrl-D fails with `kQuitNotAllowed`. Returns the index of the chosen item; no
    // items fail at once.
    PromptResult<std::size_t> select(std::string_view prompt, std::span<const std::string> items,
                                     std::size_t preselected = 0);

private:
    PromptResult<std::string> ask(std::string_view question);
    PromptResult<void> show(std::string_view text);
    PromptResult<char> read_key_byte();
    PromptResult<std::string> read_line();

    int input_;
    std::FILE* output_;
};

}  // namespace drelm::acme::setup
