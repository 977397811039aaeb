#pragma once
// Terminal output of the subordinate-CA commands: styled texts (the dispatcher forces colour, so
// the escape sequences are written whatever the output is), the banner over each command, and
// the error a command ends with.

#include <string>
#include <string_view>

#include "acme/cli/dispatch.hpp"

namespace drelm::acme::cli::subordinate {

std::string cyan(std::string_view text);
std::string bold_cyan(std::string_view text);
std::string green(std::string_view text);
std::string bold_green(std::string_view text);
std::string yellow(std::string_view text);
std::string red(std::string_view text);
std::string dim(std::string_view text);

// `count` copies of "═".
std::string rule(std::size_t count);

// An empty line, the title in bold cyan, a cyan rule of 47 "═" and an empty line, on standard
// output.
void print_banner(std::string_view title);

// The error of a command that ends with a message of its own (printed in its quoted form).
DispatchError message_error(std::string_view message);

}  // namespace drelm::acme::cli::subordinate
