#pragma once
// The admin dashboard: one self-contained HTML document (style and script inline, nothing loaded
// from elsewhere) that fetches everything it shows from the admin JSON views. The page is
// dashboard.html, compiled in at build time and served unchanged.

#include <string_view>

#include "acme/http/http_message.hpp"

namespace drelm::acme::admin {

// The bytes of dashboard.html as they were when the program was built.
std::string_view dashboard_html();

// GET /admin and /admin/: 200 "text/html; charset=utf-8" with the page. It cannot fail.
http::Response admin_dashboard_page();

}  // namespace drelm::acme::admin
