/*
 * Drives the admin layer through the same stack of layers a request meets in the router, with a
 * fixed clock and a fixed session key, and checks the reply, the handler calls and the log
 * together. The fixture builds a request, wraps a recording handler and runs the coroutine to its
 * end before returning. Expected digests and hashes come from Python once per process and are
 * shared by the tests. A large table covers admissions and refusals, and separate tests follow a
 * login into its next request, the logged client address and the absence of secrets in the log.
 */
#include <utility>  // before any Asio header

#include "acme/http/admin_auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "acme/http/not_found.hpp"
#include "acme/http/request_id.hpp"
#include "acme/http/security_headers.hpp"
#include "acme/http/testing/http_test_support.hpp"
#include "base/encoding.hpp"

namespace drelm::acme::http {
namespace {

using base::log::Level;
using testing::LogCapture;
using testing::RecordingHandler;
using testing::run_coroutine;

constexpr std::string_view kTarget = "drelm_acme::server::middleware";
// Cookies are issued relative to this instant and the layer is given it as its clock, so ages are
// exact to the second and no test depends on the real time.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kToken = "T0ken-for-the-admin";
constexpr std::string_view kUser = "admin";
// Holds a colon, a space and a two-byte UTF-8 letter, so a split at the last colon or a check
// limited to ASCII would fail the Basic cases.
constexpr std::string_view kPassword = "pa:ss w\xc3\xb6rd";
constexpr std::string_view kNoConfig = "Admin access denied: no admin_token or admin_credentials configured";
// The address is the default peer of send(); changing one without the other breaks the cases that
// expect this warning.
constexpr std::string_view kInvalid = "Admin access denied: invalid credentials from 192.0.2.9";

// What Python makes of the secrets: the token's SHA-256 in hex and an Argon2id hash of the
// password, so that neither check is held only against our own code.
struct Secrets {
    std::string token_digest;
    std::string password_hash;
};
const Secrets& secrets() {
    // A function-local static, so Python and its Argon2 run start once, on first use, and later
    // calls reuse the result.
    static const Secrets made = [] {
        const std::string script =
            "import hashlib, sys\n"
            "from argon2 import PasswordHasher\n"
            "print(hashlib.sha256(sys.argv[1].encode()).hexdigest())\n"
            "print(PasswordHasher(time_cost=1, memory_cost=8, parallelism=1).hash(bytes.fromhex(sys.argv[2])))\n";
        // The password travels as hex and is decoded in the script, which keeps its non-ASCII
        // bytes independent of how Python decodes its arguments.
        const auto lines =
            testing::python_lines(script, {std::string(kToken), base::hex_encode(base::as_bytes(kPassword))});
        EXPECT_EQ(lines.size(), 2u);
        // A wrong line count has already been reported as a failure; empty secrets merely avoid
        // indexing past the end of the lines.
        return lines.size() == 2 ? Secrets{lines[0], lines[1]} : Secrets{};
    }();
    return made;
}

// The key is the same on every call, so a cookie made by cookie_issued() verifies against settings
// built separately by settings_for().
SessionKey test_key() {
    SessionKey::Bytes bytes{};
    bytes.fill(0x5a);
    return SessionKey(bytes);
}

enum class Config { Nothing, TokenOnly, CredentialsOnly, Both };

// Leaves a secret unset unless the configuration names it, which is what lets the cases tell "not
// configured" from "wrong".
AdminAuthSettings settings_for(Config config) {
    AdminAuthSettings settings{std::nullopt, std::nullopt, test_key()};
    if (config == Config::TokenOnly || config == Config::Both) settings.admin_token = secrets().token_digest;
    if (config == Config::CredentialsOnly || config == Config::Both)
        settings.admin_credentials = AdminCredentials{std::string(kUser), secrets().password_hash};
    return settings;
}

std::string basic(std::string_view user_and_password) {
    return "Basic " + base::base64_encode(base::as_bytes(user_and_password));
}
std::string right_basic() { return basic(std::string(kUser) + ":" + std::string(kPassword)); }
std::string right_bearer() { return "Bearer " + std::string(kToken); }
// Builds the pair a client would send back, with the issue time chosen by the caller: kNow - 60
// gives a cookie one minute old.
std::string cookie_issued(std::uint64_t at) {
    return std::string(kSessionCookieName) + "=" + create_session_token(test_key(), at);
}

// The Accept value is what marks a request as coming from a browser; without this field the cases
// expect the JSON or Basic replies.
HeaderField browser() { return {"Accept", "text/html,application/xhtml+xml"}; }

class AdminAuthTest : public ::testing::Test {
protected:
    // Sends a request to /admin/api/status through the layers the router puts in front of it, at
    // the wall-clock time kNow.
    Response send(const AdminAuthSettings& settings, Headers headers, AdminAuthOptions options = {},
                  std::string peer = "192.0.2.9") {
        // Replaces whatever clock the caller put in the options, so each request sent through the
        // fixture is judged at kNow.
        options.unix_now = [] { return kNow; };
        Request request{.method = "GET", .target = "/admin/api/status", .headers = std::move(headers),
                        .peer = boost::asio::ip::make_address(peer)};
        // The admin layer is innermost, next to the handler, so its refusals still pass outward
        // through the security headers and the request id layer. The stack is a named local
        // because it must outlive the coroutine run below.
        const Handler stack =
            wrap(request_id_middleware,
                 wrap(security_headers_middleware("https://acme.example"),
                      wrap(admin_auth_middleware(settings, std::move(options)), end.handler())));
        return run_coroutine(stack(request));
    }

    // Counts the requests that got past the layers and answers with a reply that a test may
    // replace before sending.
    RecordingHandler end{.reply = Response::json(200, R"({"status":"ok"})")};
};

TEST_F(AdminAuthTest, EveryWayInAndEveryRefusalWithItsReplyAndLogLine) {
    // The defaults stand for the quiet outcome, no new cookie and no warning, so a row spells
    // these out only where it expects something else.
    struct Case {
        std::string name;
        Config config;
        Headers headers;
        std::uint16_t status;
        bool new_cookie = false;
        std::optional<std::string_view> warning{};
    };
    // Neighbouring rows differ in one point to pin a boundary. A cookie 28,799 s old is admitted,
    // while at 28,800 s it counts as expired and, with no Authorization to fall back on, gives
    // 401. An expired cookie beside a right bearer gives 200 and a new cookie. A lowercase scheme
    // matches neither branch, so an API client gets 404 with a warning, but a browser gets 307
    // without one where credentials are configured.
    const std::vector<Case> cases{
        {"nothing configured, API client", Config::Nothing, {}, 404, false, kNoConfig},
        {"nothing configured, browser", Config::Nothing, {browser()}, 404, false, kNoConfig},
        {"nothing configured, a bearer token", Config::Nothing, {{"Authorization", right_bearer()}}, 404, false, kNoConfig},
        {"valid cookie", Config::Both, {{"Cookie", cookie_issued(kNow - 60)}}, 200},
        {"valid cookie beats a wrong Authorization", Config::Both,
         {{"Cookie", cookie_issued(kNow)}, {"Authorization", "Bearer wrong"}}, 200},
        {"cookie 28,799 s old", Config::Both, {{"Cookie", cookie_issued(kNow - 28'799)}}, 200},
        {"cookie 28,800 s old", Config::Both, {{"Cookie", cookie_issued(kNow - 28'800)}}, 401},
        {"cookie from the future", Config::Both, {{"Cookie", cookie_issued(kNow + 86'400)}}, 200},
        {"cookie under another key", Config::Both,
         {{"Cookie", std::string(kSessionCookieName) + "=" + create_session_token(SessionKey::generate(), kNow)}}, 401},
        {"expired cookie, then a right bearer", Config::Both,
         {{"Cookie", cookie_issued(kNow - 28'800)}, {"Authorization", right_bearer()}}, 200, true},
        {"right bearer", Config::Both, {{"Authorization", right_bearer()}}, 200, true},
        {"right bearer, token only", Config::TokenOnly, {{"Authorization", right_bearer()}}, 200, true},
        {"lowercase bearer", Config::Both, {{"Authorization", "bearer " + std::string(kToken)}}, 404, false, kInvalid},
        {"double space after Bearer", Config::Both, {{"Authorization", "Bearer  " + std::string(kToken)}}, 404, false,
         kInvalid},
        {"wrong bearer, browser", Config::Both, {browser(), {"Authorization", "Bearer x"}}, 307},
        {"bearer without a configured token", Config::CredentialsOnly, {{"Authorization", right_bearer()}}, 404, false,
         kInvalid},
        {"right Basic, ':' in the password", Config::Both, {{"Authorization", right_basic()}}, 200, true},
        {"right Basic, browser", Config::Both, {browser(), {"Authorization", right_basic()}}, 200, true},
        {"right Basic, credentials only", Config::CredentialsOnly, {{"Authorization", right_basic()}}, 200, true},
        {"lowercase basic", Config::Both, {{"Authorization", "basic " + right_basic().substr(6)}}, 404, false, kInvalid},
        {"lowercase basic, browser", Config::Both, {browser(), {"Authorization", "basic " + right_basic().substr(6)}},
         307},
        {"Basic, wrong password", Config::Both, {{"Authorization", basic("admin:pa:ss")}}, 404, false, kInvalid},
        {"Basic, user in another case", Config::Both,
         {{"Authorization", basic("Admin:" + std::string(kPassword))}}, 404, false, kInvalid},
        {"Basic without configured credentials", Config::TokenOnly, {{"Authorization", right_basic()}}, 404, false,
         kInvalid},
        {"no Authorization, API client", Config::Both, {}, 401},
        {"no Authorization, browser", Config::Both, {browser()}, 307},
        {"Authorization not visible ASCII counts as absent", Config::Both,
         {{"Authorization", right_basic() + "\x01"}}, 401},
        {"token only, browser without credentials", Config::TokenOnly, {browser()}, 404},
        {"token only, API client without credentials", Config::TokenOnly, {}, 404},
        {"credentials only, wrong bearer, browser", Config::CredentialsOnly,
         {browser(), {"Authorization", right_bearer()}}, 307},
    };
    for (const Case& c : cases) {
        // Made anew for each case, as are the handler's call count and the settings, so that a
        // warning or call from one row cannot satisfy the next.
        LogCapture log;
        end.calls = 0;
        const AdminAuthSettings settings = settings_for(c.config);
        // Looks up "accept" although the field was added as "Accept": header names are matched
        // without regard to case.
        const bool is_browser = c.headers.contains("accept");
        const Response reply = send(settings, c.headers);

        EXPECT_EQ(reply.status, c.status) << c.name;
        // The handler must run exactly once on admission and not at all on refusal; checking the
        // status alone would miss a handler that ran before its reply was replaced.
        EXPECT_EQ(end.calls, c.status == 200 ? 1 : 0) << c.name;
        EXPECT_EQ(reply.headers.get_all("set-cookie").size(), c.new_cookie ? 1u : 0u) << c.name;
        // The empty prefix matches any text, so this counts the warnings under the target and also
        // catches an unexpected one in the rows that name none.
        EXPECT_EQ(log.count_starting(Level::Warn, kTarget, ""), c.warning ? 1u : 0u) << c.name;
        if (c.warning) {
            EXPECT_TRUE(log.has(Level::Warn, kTarget, *c.warning)) << c.name;
        }
        // Position 0 means the policy begins with this directive. A missing header becomes "",
        // where the search gives npos, so the check fails for it too.
        EXPECT_EQ(reply.headers.get("Content-Security-Policy").value_or("").find("default-src 'self'"), 0u) << c.name;

        switch (reply.status) {
        case 200: EXPECT_EQ(reply.body, R"({"status":"ok"})") << c.name; break;
        case 307:
            EXPECT_EQ(reply.headers.get("location"), "/admin/login") << c.name;
            EXPECT_EQ(reply.body, "") << c.name;
            break;
        case 401:
            // Fields are read by index here, which also fixes their order: the content type from
            // the JSON reply, then the challenge, with the outer layers' headers after them.
            EXPECT_EQ(reply.headers.fields()[0], (HeaderField{"content-type", "application/json"})) << c.name;
            EXPECT_EQ(reply.headers.fields()[1], (HeaderField{"www-authenticate", "Basic realm=\"DRELM Admin\""}))
                << c.name;
            EXPECT_EQ(reply.body, R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Authentication required"})")
                << c.name;
            break;
        case 404:
            // The HTML page is expected only when the request carried an Accept field, matching
            // the choice made in admin_not_found_reply().
            if (is_browser) {
                EXPECT_EQ(reply.headers.get("content-type"), "text/html; charset=utf-8") << c.name;
                EXPECT_EQ(reply.body, render_not_found_page("Not Found", 404, "The requested page was not found."))
                    << c.name;
            } else {
                EXPECT_EQ(reply.headers.get("content-type"), "application/json") << c.name;
                EXPECT_EQ(reply.body, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"The request URL was not found"})")
                    << c.name;
            }
            break;
        default: ADD_FAILURE() << c.name << ": status " << reply.status;
        }
    }
}

TEST_F(AdminAuthTest, ACredentialsLoginHandsOutACookieThatAloneAdmitsTheNextRequest) {
    // One thread is enough: it only has to run the Argon2 check while the coroutine waits on the
    // test's own thread.
    boost::asio::thread_pool blocking(1);
    const AdminAuthSettings settings = settings_for(Config::Both);
    end.reply = Response::text(500, "route failed");  // the cookie goes on whatever the route answered
    const Response first = send(settings, {{"Authorization", right_basic()}},
                                {.tls_configured = false, .blocking = blocking.get_executor()});
    EXPECT_EQ(first.status, 500);
    const auto set_cookie = first.headers.get("set-cookie");
    // Asserted, not expected, because the lines below dereference the value and cut it at its
    // first ";".
    ASSERT_TRUE(set_cookie);
    ASSERT_TRUE(set_cookie->ends_with("; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=28800")) << *set_cookie;
    const std::string_view pair = set_cookie->substr(0, set_cookie->find(';'));
    // Skips the cookie name and its "=", leaving the bare token.
    const std::string_view token = pair.substr(kSessionCookieName.size() + 1);
    // The token opens with the issue time as 16 hex digits and a dot; for kNow that is
    // "000000006553f100.". The 114 characters are the full fixed length, so a change to any part's
    // width shows up here.
    EXPECT_EQ(token.size(), 114u);
    EXPECT_TRUE(token.starts_with(fmt::format("{:016x}.", kNow))) << token;

    end.reply = Response::json(200, "{}");
    // Only the name and value are sent back, as a browser does, and behind an unrelated cookie, so
    // the session cookie has to be found when it is not the first.
    const Response second = send(settings, {{"Cookie", "theme=dark; " + std::string(pair)}});
    EXPECT_EQ(second.status, 200);
    EXPECT_FALSE(second.headers.contains("set-cookie")) << "a cookie login does not renew the cookie";

    // The login here is by bearer token, which shows that the Secure attribute follows the options
    // and not the kind of credentials.
    const Response over_tls = send(settings, {{"Authorization", right_bearer()}}, {.tls_configured = true});
    EXPECT_TRUE(over_tls.headers.get("set-cookie").value_or("").ends_with("; Max-Age=28800; Secure"));
}

TEST_F(AdminAuthTest, TheInvalidCredentialsWarningNamesTheClientBehindTheLocalProxy) {
    LogCapture log;
    // The peer is the loopback address and X-Real-IP carries another one; the warning must name
    // the latter. The temporary settings live until the end of this statement, and send() has
    // finished the coroutine by then.
    const Response reply = send(settings_for(Config::Both),
                                {{"Authorization", "Bearer nope"}, {"X-Real-IP", "203.0.113.4"}}, {}, "127.0.0.1");
    EXPECT_EQ(reply.status, 404);
    EXPECT_TRUE(log.has(Level::Warn, kTarget, "Admin access denied: invalid credentials from 203.0.113.4"));
}

TEST_F(AdminAuthTest, NoSecretReachesAnyLogLine) {
    LogCapture log;
    const std::string valid_cookie = create_session_token(test_key(), kNow);
    // Overwrites ten characters at offsets 60 to 69 and keeps the length, so the token still has
    // the right shape and is turned down by its MAC, not by an earlier format check.
    const std::string forged_cookie = valid_cookie.substr(0, 60) + "0123456789" + valid_cookie.substr(70);
    // Parts are listed as well as whole values: the Base64 without its scheme and the tail of the
    // forged cookie would reveal a leak even if a log line had cut off the beginning.
    const std::vector<std::string> secret_texts{
        std::string(kToken), std::string(kPassword), right_basic().substr(6), right_bearer(), valid_cookie,
        forged_cookie.substr(50), secrets().password_hash, "wrong-password", "Bearer-guess"};
    // Four configurations times seven header sets give 28 requests, so the same secrets pass
    // through admissions, redirects and logged refusals.
    for (const Config config : {Config::Nothing, Config::TokenOnly, Config::CredentialsOnly, Config::Both}) {
        const AdminAuthSettings settings = settings_for(config);
        for (const Headers& headers : std::vector<Headers>{
                 {{"Authorization", right_bearer()}},
                 {{"Authorization", right_basic()}},
                 {{"Authorization", basic("admin:wrong-password")}},
                 {{"Authorization", "Bearer Bearer-guess"}},
                 {{"Cookie", std::string(kSessionCookieName) + "=" + valid_cookie}},
                 {{"Cookie", std::string(kSessionCookieName) + "=" + forged_cookie}, {"Authorization", right_basic()}},
                 {browser(), {"Authorization", basic("admin:wrong-password")}},
             }) {
            send(settings, headers);
        }
    }
    const auto lines = log.lines();
    // These two counts keep the search below from passing on an empty log: debug lines and refusal
    // warnings must both have been captured.
    ASSERT_GT(log.count_starting(Level::Debug, kTarget, "request"), 0u) << "debug lines were captured";
    ASSERT_GT(log.count_starting(Level::Warn, kTarget, "Admin access denied"), 0u);
    for (const auto& line : lines)
        for (const auto& secret : secret_texts) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
}  // namespace drelm::acme::http
