#include "acme/admin/dashboard_page.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/file.hpp"

namespace drelm::acme::admin {
namespace {

std::string page_file() {
    auto read = base::read_file(std::string(DRELM_SOURCE_DIR) + "/acme/admin/dashboard.html");
    EXPECT_TRUE(read.has_value());
    return read ? std::move(read).value() : std::string();
}

TEST(DashboardPage, IsTheFileInTheTreeByteForByte) {
    const std::string file = page_file();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(dashboard_html(), file);

    const http::Response reply = admin_dashboard_page();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.body, file);
}

// The page must work under the admin content-security policy and must never turn a value from
// the server into markup or script: these are the constructs that would break either rule.
TEST(DashboardPage, LoadsNothingFromElsewhereAndWritesMarkupOnlyFromTheEscapedReport) {
    const std::string page(dashboard_html());
    struct Forbidden {
        const char* pattern;
        const char* why;
    };
    const Forbidden forbidden[] = {
        {R"(<script[^>]*\bsrc\s*=)", "an outside script"},
        {R"(<link\b)", "an outside style sheet or icon"},
        {R"(<(img|iframe|object|embed|frame|audio|video|source)\b)", "an embedded resource"},
        {R"(@import|\burl\s*\()", "a resource loaded by the style sheet"},
        {R"(\son[a-z]+\s*=\s*["'])", "an inline event handler attribute"},
        {R"(outerHTML|insertAdjacentHTML|document\.write|\beval\s*\(|new Function|setTimeout\s*\(\s*['"])",
         "markup or code made from text"},
        {R"(\.html\s*\()", "markup made from text"},
    };
    for (const auto& [pattern, why] : forbidden) {
        EXPECT_FALSE(std::regex_search(page, std::regex(pattern, std::regex::icase))) << why << ": " << pattern;
    }
    // innerHTML is written in one place only, from ansiToHtml, which escapes before it colours.
    std::smatch write;
    ASSERT_TRUE(std::regex_search(page, write, std::regex(R"(innerHTML[^;]*;)")));
    EXPECT_EQ(write.str(), "innerHTML = ansiToHtml(text);");
    EXPECT_EQ(page.find("innerHTML", static_cast<std::size_t>(write.position()) + 1), std::string::npos);
}

}  // namespace
}  // namespace drelm::acme::admin
