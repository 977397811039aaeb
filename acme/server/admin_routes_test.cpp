/*
 * Sends requests straight into the router that build_router makes from the admin login routes and
 * the admin views, with no socket in between. The fixture owns one application state with a
 * password login and a fixed session key, and both tests reach it through the same call helper.
 * One test follows a session from the login form through the cookie to logout. The other takes a
 * ready-made session to each view and checks which methods are answered with it and without it.
 */
#include <utility>  // before any Asio header

#include "acme/server/admin_routes.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/http/session_token.hpp"
#include "acme/http/testing/http_test_support.hpp"
#include "acme/server/router.hpp"

namespace drelm::acme::server {
namespace {

using http::Request;
using http::Response;
using http::testing::run_coroutine;

// Uses one pass, 64 KiB and one lane, so each login in these tests verifies quickly. The encoded
// form carries the parameters and the salt along with the hash, so this string is all a verifier
// needs; the raw hash is not wanted, hence the null output pointer.
std::string cheap_hash(std::string_view password) {
    const std::uint8_t salt[16] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 4, 5, 6};
    char encoded[256];
    EXPECT_EQ(argon2_hash(1, 64, 1, password.data(), password.size(), salt, sizeof salt, nullptr, 32, encoded,
                          sizeof encoded, Argon2_id, ARGON2_VERSION_13),
              ARGON2_OK);
    return encoded;
}

// A fixed key is enough here: the router and the token made by hand in the second test both read
// it from the same state.
http::SessionKey session_key() {
    http::SessionKey::Bytes bytes{};
    bytes.fill(0x5a);
    return http::SessionKey(bytes);
}

// The id "x" names no stored record, so the paths that contain it may answer 404 even to an
// admitted caller.
const std::vector<std::string> kViewPaths{"/admin/api/status", "/admin/api/ca",         "/admin/api/certs",
                                          "/admin/api/certs/x", "/admin/api/certs/x/text", "/admin/api/orders",
                                          "/admin/api/accounts", "/admin/api/accounts/x"};

class AdminRoutesTest : public ::testing::Test {
protected:
    // The routes keep working on state_ by reference, so state_ is declared before router_ and is
    // destroyed after it.
    AdminRoutesTest() {
        RouteGroups groups;
        groups.admin_login = admin_login_routes(state_);
        groups.admin_pages = admin_api_routes(state_);
        router_ = build_router(state_, std::move(groups));
    }

    // The request lives in this frame and the handler's coroutine is run to its end before
    // returning, so capturing it by reference is sound. The peer address comes from a block
    // reserved for documentation.
    Response call(std::string method, std::string target, http::Headers headers = {}, std::string body = {}) {
        Request request{.method = std::move(method), .target = std::move(target), .headers = std::move(headers),
                        .body = std::move(body), .peer = boost::asio::ip::make_address("192.0.2.7")};
        return run_coroutine([&] { return router_(request); });
    }

    Response login(std::string body, std::string content_type = "application/x-www-form-urlencoded") {
        return call("POST", "/admin/login", {{"Content-Type", std::move(content_type)}}, std::move(body));
    }

    // The password holds a space, so a login succeeds only if the form value is decoded before the
    // hash is checked. Without an admin token, the password and the cookie it yields are the ways
    // in that these tests use.
    AppState state_{AcmeServerConfig(),
                    http::AdminAuthSettings{.admin_token = std::nullopt,
                                            .admin_credentials = http::AdminCredentials{"admin", cheap_hash("pw d")},
                                            .session_key = session_key()}};
    http::Handler router_;
};

TEST_F(AdminRoutesTest, LoginFormInputsAndTheCookieItHandsOut) {
    const Response page = call("GET", "/admin/login");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.headers.get("content-security-policy").value_or("").find("default-src 'self'"), 0u);

    struct Refused {
        std::string body;
        std::string content_type;
        std::uint16_t status;
        std::string text;
    };
    // The first body is a correct login, so its 415 shows that the content type alone is enough to
    // refuse it. The other two have the right type and fail on the fields, one missing and one
    // given twice.
    for (const Refused& c : std::vector<Refused>{
             {"username=admin&password=pw+d", "application/json", 415,
              "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
             {"username=admin", "application/x-www-form-urlencoded", 422, "Failed to deserialize form body: missing field `password`"},
             {"password=x&username=a&username=b", "application/x-www-form-urlencoded", 422,
              "Failed to deserialize form body: duplicate field `username`"},
         }) {
        const Response reply = login(c.body, c.content_type);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.text) << c.body;
        EXPECT_FALSE(reply.headers.contains("set-cookie"));
    }
    // A wrong password is not an HTTP error: the answer is 200, and the missing cookie is what
    // tells it from a success.
    const Response wrong = login("username=admin&password=pw");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_FALSE(wrong.headers.contains("set-cookie"));

    // The fields may come in any order and unknown ones are skipped; "pw%20d" decodes to the
    // configured "pw d".
    const Response right = login("extra=1&password=pw%20d&username=admin");
    ASSERT_EQ(right.status, 303) << right.body;
    EXPECT_EQ(right.headers.get("location"), "/admin");
    const std::string cookie(right.headers.get("set-cookie").value_or(""));
    // 28800 seconds are 8 hours.
    EXPECT_TRUE(cookie.ends_with("; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=28800")) << cookie << ": no TLS, no Secure";
    // Keeps the text before the first semicolon, the name=value part that a browser sends back
    // without the attributes.
    const std::string pair = cookie.substr(0, cookie.find(';'));

    const Response admitted = call("GET", "/admin/api/status", {{"Cookie", pair}});
    EXPECT_EQ(admitted.status, 200);
    EXPECT_EQ(nlohmann::json::parse(admitted.body)["uptime"], "running");
    // The valid pair stands second here, behind a malformed cookie of the same name, and is not
    // reached.
    const Response refused = call("GET", "/admin/api/status", {{"Cookie", "drelm_admin_session=x.y.z; " + pair}});
    EXPECT_EQ(refused.status, 401) << "only the first session cookie is tried";

    for (const std::string method : {"GET", "POST"}) {
        const Response out = call(method, "/admin/logout", {{"Cookie", pair}});
        EXPECT_EQ(out.status, 303) << method;
        EXPECT_EQ(out.headers.get("location"), "/admin/login");
        // Max-Age=0 makes the browser drop the cookie, and the Path has to equal the one set at
        // login for it to be the same cookie.
        EXPECT_EQ(out.headers.get("set-cookie"), "drelm_admin_session=; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=0");
    }
}

TEST_F(AdminRoutesTest, ViewsAnswerOnlyGetAndHeadSoASessionCannotChangeAnything) {
    // Makes the token directly with the state's own key, so this test does not depend on the login
    // form.
    const std::string cookie =
        std::string("drelm_admin_session=") + http::create_session_token(state_.admin_auth.session_key);
    for (const std::string& path : kViewPaths) {
        const Response got = call("GET", path, {{"Cookie", cookie}});
        EXPECT_TRUE(got.status == 200 || got.status == 404) << path << " " << got.status;
        const Response head = call("HEAD", path, {{"Cookie", cookie}});
        EXPECT_EQ(head.status, got.status) << path;
        EXPECT_TRUE(head.body.empty()) << path;
        // The same request gives 405 with a session and 401 without one, so a caller who is not
        // admitted learns nothing about the allowed methods.
        for (const std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
            const Response with_session = call(method, path, {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
                                               "action=revoke");
            EXPECT_EQ(with_session.status, 405) << method << " " << path;
            EXPECT_EQ(with_session.headers.get("allow"), "GET, HEAD") << method << " " << path;
            EXPECT_TRUE(with_session.body.empty());
            const Response without = call(method, path);
            EXPECT_EQ(without.status, 401) << "the admin check comes first: " << method << " " << path;
        }
    }
}

}  // namespace
}  // namespace drelm::acme::server
