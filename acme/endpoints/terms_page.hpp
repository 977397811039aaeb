#pragma once
// The subscriber agreement the server publishes at `/terms`: one self-contained HTML document
// (inline styles, no scripts, nothing fetched from elsewhere) naming the CA wherever the text
// speaks of it.

#include <string>
#include <string_view>

namespace drelm::acme::endpoints {

// The placeholder the template holds wherever the CA's name goes.
inline constexpr std::string_view kCaNamePlaceholder = "{{CA_NAME}}";

// The template as it is stored, placeholders and all.
std::string_view terms_template();

// The page for a CA: every placeholder replaced by `ca_name`, inserted as it is.
std::string render_terms_page(std::string_view ca_name);

}  // namespace drelm::acme::endpoints
