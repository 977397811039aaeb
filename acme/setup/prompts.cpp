#include "acme/setup/prompts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace drelm::acme::setup {

std::string PromptError::to_string() const { return "Prompt failed: " + detail; }

Prompter Prompter::terminal() { return Prompter(STDIN_FILENO, stderr); }

PromptResult<std::string> Prompter::input(std::string_view prompt, std::optional<std::string_view> default_answer) {
    auto answer = ask(default_answer ? fmt::format("{} [{}]: ", prompt, *default_answer) : fmt::format("{}: ", prompt));
    if (answer && answer->empty() && default_answer) return std::string(*default_answer);
    return answer;
}

PromptResult<bool> Prompter::confirm(std::string_view question, bool default_answer) {
    const std::string text = fmt::format("{} {} ", question, default_answer ? "[Y/n]" : "[y/N]");
    for (;;) {
        auto answer = ask(text);
        if (!answer) return base::Err(std::move(answer).error());
        std::string word = *answer;
        const auto first = word.find_first_not_of(" \t");
        word = first == std::string::npos ? std::string() : word.substr(first, word.find_last_not_of(" \t") - first + 1);
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        if (word.empty()) return default_answer;
        if (word == "y" || word == "yes") return true;
        if (word == "n" || word == "no") return false;
    }
}

PromptResult<std::string> Prompter::ask(std::string_view question) {
    // Whatever the command printed before belongs above the question.
    std::fflush(stdout);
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
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace drelm::acme::setup
