/*
 * Checks the rendered page byte for byte and the choice of reply for a table of Accept headers.
 * expected_page builds the page a second time from separate lines, without the template, and both
 * tests compare against it. The table test sends each request through both reply functions, so one
 * row states what both must do.
 */
#include "acme/http/not_found.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drelm::acme::http {
namespace {

// Spelled out again instead of using kNotFoundProblem, so that a change to that constant makes the
// test fail.
constexpr std::string_view kProblem =
    R"({"type":"urn:ietf:params:acme:error:malformed","detail":"The requested URL was not found"})";

// The status comes as text, so the number formatting inside the page is checked against a literal.
std::string expected_page(std::string_view title, std::string_view status, std::string_view message) {
    const std::vector<std::string> lines{
        "<!DOCTYPE html>",
        "<html lang=\"en\">",
        "<head>",
        "<meta charset=\"UTF-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
        "<title>DRELM ACME \xe2\x80\x94 " + std::string(title) + "</title>",
        "<style>",
        "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; background: #0d1117; color: "
        "#c9d1d9; display: flex; justify-content: center; align-items: center; min-height: 100vh; margin: 0; }",
        ".card { background: #161b22; border: 1px solid #30363d; border-radius: 8px; padding: 32px; width: 100%; "
        "max-width: 420px; text-align: center; }",
        "h1 { font-size: 48px; margin: 0 0 8px 0; color: #58a6ff; }",
        "h2 { font-size: 18px; margin: 0 0 16px 0; font-weight: 600; }",
        "p { color: #8b949e; font-size: 14px; margin: 0 0 24px 0; }",
        "a { color: #58a6ff; text-decoration: none; font-size: 14px; }",
        "a:hover { text-decoration: underline; }",
        "</style>",
        "</head>",
        "<body>",
        "<div class=\"card\">",
        "<h1>" + std::string(status) + "</h1>",
        "<h2>" + std::string(title) + "</h2>",
        "<p>" + std::string(message) + "</p>",
        "<a href=\"/admin\">Back to Dashboard</a>",
        "</div>",
        "</body>",
        "</html>",
    };
    std::string page;
    // The separator goes before every line except the first, so the text ends with the closing
    // html tag and no line feed.
    for (const auto& line : lines) page += (page.empty() ? "" : "\n") + line;
    return page;
}

TEST(NotFoundPageTest, IsTheTemplateByteForByteWithTheValuesInsertedAsGiven) {
    EXPECT_EQ(render_not_found_page("Not Found", 404, "The requested page was not found."),
              expected_page("Not Found", "404", "The requested page was not found."));
    // Braces in the title must not be taken for placeholders, and neither the tags nor the
    // ampersand may turn into entities.
    EXPECT_EQ(render_not_found_page("<b>{x}</b>", 500, "a & b"), expected_page("<b>{x}</b>", "500", "a & b"));
}

TEST(NotFoundTest, BrowsersAreRedirectedOrShownThePageAndApiClientsGetTheProblem) {
    struct Case {
        std::string method;
        std::optional<std::string> accept;
        bool browser;
    };
    // The methods vary among the browser rows to show that they have no influence on the choice.
    for (const Case& c : std::vector<Case>{
             {"GET", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true},
             {"POST", "application/json, text/html", true},
             {"DELETE", "text/html", true},
             {"GET", "application/json", false},
             {"GET", std::nullopt, false},
             {"GET", "TEXT/HTML", false},
             {"GET", "*/*", false},
             {"GET", "text/html; q=1, \xc3\xa9", false},  // not visible ASCII: as if absent
         }) {
        Request request{.method = c.method, .target = "/nowhere"};
        if (c.accept) request.headers.set("Accept", *c.accept);
        const std::string label = c.method + " " + c.accept.value_or("(no Accept)");

        const Response fallback = fallback_not_found(request);
        const Response admin = admin_not_found_page(request);
        if (c.browser) {
            EXPECT_EQ(fallback.status, 307) << label;
            // Comparing the whole field list also proves that no further header is set.
            EXPECT_EQ(fallback.headers.fields(), (std::vector<HeaderField>{{"location", "/admin"}})) << label;
            EXPECT_EQ(fallback.body, "") << label;
            EXPECT_EQ(admin.status, 404) << label;
            EXPECT_EQ(admin.headers.fields(),
                      (std::vector<HeaderField>{{"content-type", "text/html; charset=utf-8"}}))
                << label;
            EXPECT_EQ(admin.body, expected_page("Not Found", "404", "The requested page was not found.")) << label;
            continue;
        }
        // Clients that are not browsers must get the same reply from both functions.
        for (const Response& reply : {fallback, admin}) {
            EXPECT_EQ(reply.status, 404) << label;
            EXPECT_EQ(reply.headers.fields(),
                      (std::vector<HeaderField>{{"content-type", "application/problem+json"}}))
                << label;
            EXPECT_EQ(reply.body, kProblem) << label;
        }
    }
}

}  // namespace
}  // namespace drelm::acme::http
