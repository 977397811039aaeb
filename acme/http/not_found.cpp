/*
 * Sorts clients into browsers and API clients by the Accept header alone, so neither the method
 * nor the path plays a part. Both reply functions ask accepts_html first and share one JSON
 * problem for clients it turns down; they differ in what a browser gets, a redirect or a rendered
 * 404 page.
 */
#include "acme/http/not_found.hpp"

#include <fmt/format.h>

#include "acme/http/header_text.hpp"

namespace drelm::acme::http {

namespace {

// This is a fmt format string: literal CSS braces are doubled, because a single one would be read
// as a placeholder. The title {0} is used twice, in the head and in the h2.
constexpr std::string_view kPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "<title>DRELM ACME \u2014 {0}</title>\n"
    "<style>\n"
    "body {{ font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; background: #0d1117; color: "
    "#c9d1d9; display: flex; justify-content: center; align-items: center; min-height: 100vh; margin: 0; }}\n"
    ".card {{ background: #161b22; border: 1px solid #30363d; border-radius: 8px; padding: 32px; width: 100%; "
    "max-width: 420px; text-align: center; }}\n"
    "h1 {{ font-size: 48px; margin: 0 0 8px 0; color: #58a6ff; }}\n"
    "h2 {{ font-size: 18px; margin: 0 0 16px 0; font-weight: 600; }}\n"
    "p {{ color: #8b949e; font-size: 14px; margin: 0 0 24px 0; }}\n"
    "a {{ color: #58a6ff; text-decoration: none; font-size: 14px; }}\n"
    "a:hover {{ text-decoration: underline; }}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"card\">\n"
    "<h1>{1}</h1>\n"
    "<h2>{0}</h2>\n"
    "<p>{2}</p>\n"
    "<a href=\"/admin\">Back to Dashboard</a>\n"
    "</div>\n"
    "</body>\n"
    "</html>";

Response not_found_problem() { return Response::with_body(404, "application/problem+json", std::string(kNotFoundProblem)); }

}  // namespace

bool accepts_html(const Request& request) {
    const auto accept = visible_header(request.headers, "accept");
    return accept && accept->find("text/html") != std::string_view::npos;
}

std::string render_not_found_page(std::string_view title, std::uint16_t status, std::string_view message) {
    // fmt::runtime moves the format check to run time, so a wrong brace in kPage still compiles
    // and then throws fmt::format_error when a page is rendered. Braces inside the arguments are
    // not parsed.
    return fmt::format(fmt::runtime(kPage), title, status, message);
}

Response fallback_not_found(const Request& request) {
    if (accepts_html(request)) return Response::empty(307, "/admin");
    return not_found_problem();
}

Response admin_not_found_page(const Request& request) {
    if (accepts_html(request))
        return Response::with_body(404, "text/html; charset=utf-8",
                                   render_not_found_page("Not Found", 404, "The requested page was not found."));
    return not_found_problem();
}

}  // namespace drelm::acme::http
