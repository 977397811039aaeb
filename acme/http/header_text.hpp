#pragma once
// Header values read as text. A value holding anything but a horizontal tab and visible ASCII
// (0x20 to 0x7E) is treated as if the header were absent wherever a layer reads it as text
// (`Accept`, `Cookie`, `Authorization`, the forwarding headers).

#include <optional>
#include <string_view>

#include "acme/http/http_message.hpp"

namespace drelm::acme::http {

// True when every byte is a horizontal tab or visible ASCII.
bool is_visible_ascii(std::string_view text);

// The first field named `name`, when its value is visible ASCII; nothing otherwise.
std::optional<std::string_view> visible_header(const Headers& headers, std::string_view name);

// `text` without blanks and tabs at either end.
std::string_view trim_blanks(std::string_view text);

}  // namespace drelm::acme::http
