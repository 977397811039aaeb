#pragma once
// Coloured terminal text as ANSI SGR sequences: ESC "[" codes "m" text ESC "[0m", the style code
// (bold 1, dim 2) before the colour code (red 31 ... white 37). Whether colour is written at all
// is one process-wide decision: forced on or off by the program, else the rule the log lines
// follow (NO_COLOR, CLICOLOR_FORCE, whether standard output is a terminal).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drelm::certinspect {

enum class Colour : std::uint8_t { None = 0, Red = 31, Green = 32, Yellow = 33, Blue = 34, Magenta = 35, Cyan = 36, White = 37 };
enum class Style : std::uint8_t { None = 0, Bold = 1, Dim = 2 };

// Appends `text`, wrapped in its sequences when `colour_on` and a colour or style is given. An
// empty text is still wrapped.
void append_styled(std::string& out, std::string_view text, Colour colour, Style style, bool colour_on);

// The process-wide decision. A forced value wins; otherwise NO_COLOR (set, not empty) turns colour
// off, CLICOLOR_FORCE (set, not "0") turns it on, and else colour follows whether standard output
// is a terminal.
bool terminal_colour_enabled();
// Forces colour on or off for the whole process; none returns to the environment's decision.
void force_terminal_colour(std::optional<bool> on);

}  // namespace drelm::certinspect
