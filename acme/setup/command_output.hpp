#pragma once
// What the one-shot maintenance commands share: their log target, their WARN events on standard
// error (without a log subscriber they would reach no one), the styled marks of their reports,
// always coloured since the process forces colour, and the presence test of their files.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "certinspect/colour.hpp"

namespace drelm::acme::setup {

inline constexpr std::string_view kCommandsLogTarget = "drelm_acme::commands";

// Writes WARN and ERROR events of every target to standard error, one line each. A one-shot
// command calls it first; the server installs its own logging instead.
void send_command_warnings_to_stderr();

// Writes `text` to `out` as it is (an empty text writes nothing).
void write_text(std::FILE* out, std::string_view text);
// Writes `text` and a line feed to `out` (an empty text: a bare line feed).
void write_line(std::FILE* out, std::string_view text = {});

// `text` in its colour and style, escape sequences included.
std::string styled(std::string_view text, certinspect::Colour colour,
                   certinspect::Style style = certinspect::Style::None);

// `piece` written `times` times ("═" rules of boxes and banners).
std::string repeat(std::string_view piece, std::size_t times);

inline std::string green_tick() { return styled("✓", certinspect::Colour::Green); }
inline std::string red_cross() { return styled("✗", certinspect::Colour::Red); }

// `text` without the ASCII white space at either end.
std::string_view trim_white_space(std::string_view text);

// Whether the status of `path` can be read, whatever its type. stat follows symbolic links, so a
// dangling link counts as missing.
bool path_present(const std::filesystem::path& path);

}  // namespace drelm::acme::setup
