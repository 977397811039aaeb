/*
 * Builds each styled text through one helper that adds the escape sequences, and composes the
 * command banner from those texts and a repeated line character.
 */
#include "acme/cli/subordinate_output.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace drelm::acme::cli::subordinate {

namespace {

// Ends with a full reset, so a styled text nested inside another also ends the outer style.
std::string styled(std::string_view code, std::string_view text) {
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

}  // namespace

std::string cyan(std::string_view text) { return styled("36", text); }
std::string bold_cyan(std::string_view text) { return styled("1;36", text); }
std::string green(std::string_view text) { return styled("32", text); }
std::string bold_green(std::string_view text) { return styled("1;32", text); }
std::string yellow(std::string_view text) { return styled("33", text); }
std::string red(std::string_view text) { return styled("31", text); }
std::string dim(std::string_view text) { return styled("2", text); }

std::string rule(std::size_t count) {
    std::string out;
    // The character takes three bytes in UTF-8, so a rule of 47 is 141 bytes long.
    for (std::size_t i = 0; i < count; ++i) out += "═";
    return out;
}

void print_banner(std::string_view title) {
    fmt::print("\n{}\n{}\n\n", bold_cyan(title), cyan(rule(47)));
    std::fflush(stdout);
}

DispatchError message_error(std::string_view message) { return DispatchError::message(std::string(message)); }

}  // namespace drelm::acme::cli::subordinate
