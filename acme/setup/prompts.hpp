#pragma once
// Questions asked of the operator on the terminal: a line of text (with a default taken for an
// empty answer) and a yes/no question. The question goes to standard error, so that it stays on
// the screen when the command's own output is redirected; the answer is one line read from
// standard input, which has to be a terminal: without one there is nobody to answer, and the
// question fails instead of taking a default.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace drelm::acme::setup {

struct PromptError {
    std::string detail;

    // "Prompt failed: " followed by the detail ("standard input is not a terminal", "end of input").
    std::string to_string() const;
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

private:
    PromptResult<std::string> ask(std::string_view question);
    PromptResult<std::string> read_line();

    int input_;
    std::FILE* output_;
};

}  // namespace drelm::acme::setup
