#pragma once
// The replies for paths no route serves, told apart for browsers (a redirect or an HTML page)
// and API clients (an ACME-style problem document), and the HTML page itself, which the admin
// access layer shows as well.

#include <cstdint>
#include <string>
#include <string_view>

#include "acme/http/http_message.hpp"

namespace drelm::acme::http {

// {"type":"urn:ietf:params:acme:error:malformed","detail":"The requested URL was not found"}
inline constexpr std::string_view kNotFoundProblem =
    R"({"type":"urn:ietf:params:acme:error:malformed","detail":"The requested URL was not found"})";

// Whether the request comes from a browser: its first `Accept` is visible ASCII and contains
// "text/html" (case-sensitive).
bool accepts_html(const Request& request);

// The error page: a complete HTML5 document in the admin interface's style with `title`,
// `status` and `message` inserted as they are (no escaping: callers pass fixed texts), lines
// separated by "\n", no line feed at the end.
std::string render_not_found_page(std::string_view title, std::uint16_t status, std::string_view message);

// The router's fallback, for any method on any path without a route: a browser is sent to the
// admin interface (307 to "/admin"), any other client gets 404 with the not-found problem
// ("application/problem+json").
Response fallback_not_found(const Request& request);

// GET of a path under "/admin/" that no admin route serves: 404, the HTML page ("Not Found",
// "The requested page was not found.") for a browser, the not-found problem for anything else.
Response admin_not_found_page(const Request& request);

}  // namespace drelm::acme::http
