/*
 * Tests the login page, the form submission and the logout by calling the handlers directly, with
 * no server running. The fixture's settings are changed first and context() is called afterwards
 * for each request, while run drives the coroutine to its reply. Replies are checked for status,
 * headers and body, and captured log lines for the one warning a failure writes. Expected pages
 * and cookies are partly built with the same helpers the handlers use, so separate literal checks
 * pin down the parts that matter.
 */
#include "acme/admin/login.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include "acme/admin/embedded_pages.hpp"
#include "acme/admin/testing/admin_fixture.hpp"
#include "acme/http/session_token.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/text_file.hpp"

namespace drelm::acme::admin {
namespace {

using testing::AdminFixture;
using testing::kNow;
using testing::run;

// Spelled out again because the constant in login.cpp is local to that file; renaming the log
// target means changing both.
constexpr std::string_view kTarget = "drelm_acme::server::admin";

// A cheap Argon2id hash: the parameters live in the PHC string, which the login reads.
std::string cheap_hash(std::string_view password) {
    // A fixed salt makes the hash the same on every run.
    const std::uint8_t salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    char encoded[256];
    // One pass over 64 KiB in one lane keeps a check quick, as the failure test submits a login
    // for each of its cases. The null pointer skips the raw hash, so only the encoded string is
    // written.
    EXPECT_EQ(argon2_hash(1, 64, 1, password.data(), password.size(), salt, sizeof salt, nullptr, 32, encoded,
                          sizeof encoded, Argon2_id, ARGON2_VERSION_13),
              ARGON2_OK);
    return encoded;
}

LoginForm form(std::string username, std::string_view password) { return LoginForm{std::move(username), base::SecretString(password)}; }

TEST(LoginPageTest, IsTheFileOfTheTreeByteForByteAndNeedsNothingFromOutside) {
    const std::string file = base::testing::read_text(std::filesystem::path(DRELM_SOURCE_DIR) / "acme/admin/login_page.html");
    EXPECT_EQ(embedded::login_page(), file);
    // An empty error returns before the marker is looked for, so the marker itself stays in the
    // page.
    EXPECT_EQ(login_page_html(""), file);
    EXPECT_NE(file.find("<title>DRELM ACME \xe2\x80\x94 Login</title>"), std::string::npos);
    for (const std::string_view needed :
         {"Admin Dashboard Login", R"(method="POST" action="/admin/login")", R"(id="username" name="username")",
          R"(autocomplete="username" required autofocus)", R"(id="password" name="password")",
          R"(autocomplete="current-password" required>)", ">Sign in</button>", "#f85149", "#f8514933"})
        EXPECT_NE(file.find(needed), std::string::npos) << needed;
    // The admin content-security policy allows only the page's own origin: nothing may come from
    // elsewhere, and this page runs no script at all.
    for (const std::string_view banned : {"<script", "src=", "href=", "http://", "https://", "@import", "url("})
        EXPECT_EQ(file.find(banned), std::string::npos) << banned;
    EXPECT_EQ(file.find(kLoginFailedMessage), std::string::npos) << "the error slot is empty at first";

    // The input holds each of the five escaped characters once. The expected text also shows that
    // the ampersands of the new entities are not escaped a second time.
    const std::string failed = login_page_html("<b>&\"'");
    EXPECT_NE(failed.find(R"(<div class="error">&lt;b&gt;&amp;&quot;&#39;</div>)"), std::string::npos) << failed;
}

// Gives the tests below the auth_ and tls_enabled_ members that they set before asking for a
// context.
class LoginTest : public AdminFixture {};

TEST_F(LoginTest, PageRedirectsToTheDashboardOnlyWhenThereIsNothingToLogInTo) {
    // Relies on the fixture starting with neither credentials nor a token.
    const http::Response open = admin_login_page(context());
    EXPECT_EQ(open.status, 307);
    EXPECT_EQ(open.headers.get("location"), "/admin");
    EXPECT_TRUE(open.body.empty());

    for (const bool with_token : {true, false}) {
        // Both are cleared on each pass so that exactly one is set, which shows that either alone
        // is enough to get the page.
        auth_.admin_token.reset();
        auth_.admin_credentials.reset();
        // The hash need not parse here, since showing the page only asks whether credentials
        // exist.
        if (with_token) auth_.admin_token = std::string(64, 'a');
        else auth_.admin_credentials = http::AdminCredentials{"admin", "not a PHC string"};
        const http::Response page = admin_login_page(context());
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.headers.get("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(page.body, embedded::login_page());
    }
}

TEST_F(LoginTest, RightNameAndPasswordSetAnEightHourCookieSecureOnlyUnderTls) {
    auth_.admin_credentials = http::AdminCredentials{"admin", cheap_hash("s3cret pass")};
    for (const bool tls : {false, true}) {
        tls_enabled_ = tls;
        // Created anew on each pass, so the check for an empty log covers this login alone.
        state::testing::LogCapture log;
        const http::Response reply = run(admin_login_submit(context(), form("admin", "s3cret pass")));
        EXPECT_EQ(reply.status, 303);
        EXPECT_EQ(reply.headers.get("location"), "/admin");
        EXPECT_TRUE(reply.body.empty());
        const auto cookies = reply.headers.get_all("set-cookie");
        ASSERT_EQ(cookies.size(), 1u);
        const std::string cookie(cookies[0]);
        const std::string prefix = "drelm_admin_session=";
        ASSERT_TRUE(cookie.starts_with(prefix)) << cookie;
        // The token is taken as 114 characters, and the next check rebuilds the whole cookie from
        // it, so a token of any other length fails there.
        const std::string token = cookie.substr(prefix.size(), 114);
        EXPECT_EQ(cookie, http::session_cookie(token, tls));
        EXPECT_EQ(cookie.ends_with("; Secure"), tls) << cookie;
        // The token is issued at the injected time and lives exactly 8 hours from it.
        EXPECT_EQ(token.substr(0, 16), fmt::format("{:016x}", kNow));
        // 8 hours are 8 * 3600 = 28,800 seconds: the token still holds at 28,799 and is refused at
        // 28,800, so the end of its life is exclusive.
        EXPECT_TRUE(http::session_token_valid(token, auth_.session_key, kNow + 28'799));
        EXPECT_FALSE(http::session_token_valid(token, auth_.session_key, kNow + 28'800));
        EXPECT_TRUE(log.lines().empty()) << "a successful login logs nothing";
    }
}

TEST_F(LoginTest, EveryFailureAnswersTheSamePageWithoutACookie) {
    const std::string hash = cheap_hash("right");
    struct Case {
        std::string name;
        std::optional<http::AdminCredentials> credentials;
        bool token;
        std::string username;
        std::string password;
        std::string logged;  // the user name as the WARN line shows it
    };
    // 26 letters, 10 digits and 4 capitals make 40 characters, 8 more than the log keeps.
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    // Cutting to 32 characters keeps the 31 letters and one two-byte character, 33 bytes in all. A
    // cut at 32 bytes would split that character in half.
    const std::string umlauts = std::string(31, 'u') + "\xc3\xbc\xc3\xbc\xc3\xbc";  // 34 characters, 37 bytes
    // The wrong-name cases send the right password, so the name alone must cause the refusal. The
    // two cases without credentials skip both checks, and the unparsable hash must end as an
    // ordinary failure, not as an error.
    const std::vector<Case> cases{
        {"wrong password", http::AdminCredentials{"admin", hash}, false, "admin", "wrong", "admin"},
        {"wrong user", http::AdminCredentials{"admin", hash}, false, "root", "right", "root"},
        {"user differing in case", http::AdminCredentials{"admin", hash}, false, "Admin", "right", "Admin"},
        {"user with a suffix", http::AdminCredentials{"admin", hash}, false, "admin ", "right", "admin "},
        {"empty user", http::AdminCredentials{"admin", hash}, false, "", "right", ""},
        {"only a token configured", std::nullopt, true, "admin", "right", "admin"},
        {"nothing configured", std::nullopt, false, "admin", "right", "admin"},
        {"PHC string that does not parse", http::AdminCredentials{"admin", "$argon2id$garbage"}, false, "admin", "right",
         "admin"},
        {"40-character user cut to 32", http::AdminCredentials{"admin", hash}, false, forty, "x", forty.substr(0, 32)},
        {"cut by characters, not bytes", http::AdminCredentials{"admin", hash}, false, umlauts, "x",
         umlauts.substr(0, 31 + 2)},
        {"hostile user never echoed", http::AdminCredentials{"admin", hash}, false, "<script>alert(1)</script>", "right",
         "<script>alert(1)</script>"},
    };
    for (const Case& c : cases) {
        // Both settings are assigned for each case, so nothing carries over from the one before.
        auth_.admin_credentials = c.credentials;
        auth_.admin_token = c.token ? std::optional<std::string>(std::string(64, 'b')) : std::nullopt;
        state::testing::LogCapture log;
        const http::Response reply = run(admin_login_submit(context(), form(c.username, c.password)));
        EXPECT_EQ(reply.status, 200) << c.name;
        EXPECT_EQ(reply.headers.get("content-type"), "text/html; charset=utf-8") << c.name;
        EXPECT_FALSE(reply.headers.contains("set-cookie")) << c.name;
        // Comparing the whole body with the page for the fixed message proves that neither the
        // user name nor the reason for the failure reaches the client.
        EXPECT_EQ(reply.body, login_page_html(kLoginFailedMessage)) << c.name;
        // The name is logged as typed, without HTML escaping: the script case is 25 characters
        // long and so appears whole. The count of 1 also rules out a repeated warning.
        EXPECT_EQ(log.count(base::log::Level::Warn, kTarget, "Login failed for user '" + c.logged + "'"), 1u)
            << c.name << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
    }
}

TEST(LogoutTest, RedirectsToTheLoginPageWithTheClearingCookie) {
    const http::Response reply = admin_logout();
    EXPECT_EQ(reply.status, 303);
    EXPECT_EQ(reply.headers.get("location"), "/admin/login");
    // Comparing the full list allows exactly one cookie. Max-Age=0 makes the browser drop it at
    // once, and the path matters because a browser replaces a stored cookie only when name, domain
    // and path agree.
    EXPECT_EQ(reply.headers.get_all("set-cookie"),
              std::vector<std::string_view>{"drelm_admin_session=; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=0"});
}

}  // namespace
}  // namespace drelm::acme::admin
