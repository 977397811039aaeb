#pragma once
// The heading of a maintenance screen: an empty line, the title in bold cyan, a cyan rule as wide
// as the title, an empty line.

#include <cstdio>
#include <string_view>

namespace drelm::acme::setup {

void write_menu_heading(std::FILE* out, std::string_view title);

}  // namespace drelm::acme::setup
