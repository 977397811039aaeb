/*
 * Wraps text in escape sequences and holds the process-wide override, one atomic that
 * force_terminal_colour writes and terminal_colour_enabled reads before it asks the environment.
 */
#include "certinspect/colour.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/log.hpp"

namespace drelm::certinspect {
namespace {

// -1: follow the environment; 0: off; 1: on.
std::atomic<int> forced_colour{-1};

}  // namespace

void append_styled(std::string& out, std::string_view text, Colour colour, Style style, bool colour_on) {
    if (!colour_on || (colour == Colour::None && style == Style::None)) {
        out += text;
        return;
    }
    out += "\x1b[";
    if (style != Style::None) out += std::to_string(static_cast<int>(style));
    // The semicolon is needed only between two codes: bold red opens with "1;31", red alone with
    // "31".
    if (style != Style::None && colour != Colour::None) out += ';';
    if (colour != Colour::None) out += std::to_string(static_cast<int>(colour));
    out += 'm';
    out += text;
    out += "\x1b[0m";
}

bool terminal_colour_enabled() {
    // Relaxed order suffices, since the flag guards no other data.
    int forced = forced_colour.load(std::memory_order_relaxed);
    if (forced >= 0) return forced == 1;
    // The same rule as the log lines follow.
    return base::log::colour_wanted(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("CLICOLOR_FORCE"));
}

void force_terminal_colour(std::optional<bool> on) {
    forced_colour.store(on ? (*on ? 1 : 0) : -1, std::memory_order_relaxed);
}

}  // namespace drelm::certinspect
