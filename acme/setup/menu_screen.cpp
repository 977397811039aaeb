/*
 * Writes a screen heading whose rule counts UTF-8 lead bytes: "é" is C3 A9, and A9 & C0 gives 80,
 * so it adds one "═" instead of two.
 */
#include "acme/setup/menu_screen.hpp"

#include <string>

#include "acme/setup/command_output.hpp"

namespace drelm::acme::setup {

void write_menu_heading(std::FILE* out, std::string_view title) {
    std::string rule;
    // One "═" a character, not a byte.
    for (const char byte : title)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) rule += "═";
    write_line(out);
    write_line(out, styled(title, certinspect::Colour::Cyan, certinspect::Style::Bold));
    write_line(out, styled(rule, certinspect::Colour::Cyan));
    write_line(out);
}

}  // namespace drelm::acme::setup
