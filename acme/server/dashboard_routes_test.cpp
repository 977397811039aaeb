#include <utility>  // before any Asio header

#include "acme/server/dashboard_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/admin/dashboard_page.hpp"
#include "acme/http/security_headers.hpp"
#include "acme/http/testing/http_test_support.hpp"

namespace drelm::acme::server {
namespace {

using http::Request;
using http::Response;

// The SHA-256 of "dashboard-token", as the admin token is configured.
constexpr std::string_view kTokenDigest = "66e7ac6f0a86850313c536f2b5b8fbaab05647f13ce254c24982e254bd7293c4";

http::SessionKey fixed_session_key() {
    http::SessionKey::Bytes bytes{};
    bytes.fill(0x5a);
    return http::SessionKey(bytes);
}

std::string header(const Response& reply, std::string_view name) {
    const auto value = reply.headers.get(name);
    return value ? std::string(*value) : std::string("(none)");
}

class DashboardRoutes : public ::testing::Test {
protected:
    DashboardRoutes() {
        state_.config.external_url = "https://ca.test";
        state_.endpoints.engine.settings.external_url = "https://ca.test";
    }

    Response call(std::string method, std::string target, std::vector<http::HeaderField> headers = {}) {
        if (!router_) {
            RouteGroups groups;
            groups.admin_pages.merge(dashboard_routes());
            router_ = build_router(state_, std::move(groups));
        }
        Request request{.method = std::move(method), .target = std::move(target),
                        .peer = boost::asio::ip::make_address("192.0.2.7")};
        for (auto& field : headers) request.headers.append(field.name, std::move(field.value));
        return http::testing::run_coroutine([&] { return router_(request); });
    }

    AppState state_{AcmeServerConfig(), http::AdminAuthSettings{.admin_token = std::string(kTokenDigest),
                                                                .admin_credentials = std::nullopt,
                                                                .session_key = fixed_session_key()}};
    http::Handler router_;
};

TEST_F(DashboardRoutes, BothPathsServeThePageUnderTheAdminPolicyOnceAdmitted) {
    const std::string cookie = "drelm_admin_session=" + http::create_session_token(state_.admin_auth.session_key, http::unix_seconds_now());
    for (const std::string target : {"/admin", "/admin/"}) {
        const Response reply = call("GET", target, {{"cookie", cookie}});
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.body, admin::dashboard_html()) << target;
        EXPECT_EQ(header(reply, "content-type"), "text/html; charset=utf-8") << target;
        EXPECT_EQ(header(reply, "content-security-policy"), http::content_security_policy_for("/admin")) << target;
        EXPECT_EQ(header(reply, "cache-control"), "no-store") << target;

        const Response head = call("HEAD", target, {{"cookie", cookie}});
        EXPECT_EQ(head.status, 200) << target;
        EXPECT_TRUE(head.body.empty()) << target;
    }
}

TEST_F(DashboardRoutes, TheAccessLayerDecidesBeforeThePageAndOnlyGetAndHeadAreServed) {
    struct Case {
        std::string method, target;
        std::vector<http::HeaderField> headers;
        std::uint16_t status;
        std::string location = "(none)";
    };
    const std::vector<Case> cases = {
        // No session: never the page.
        {"GET", "/admin", {{"accept", "application/json"}}, 404},
        {"GET", "/admin/", {{"cookie", "drelm_admin_session=forged.forged.forged"}}, 404},
        // A bearer token gets in (and earns a cookie, checked below).
        {"GET", "/admin", {{"authorization", "Bearer dashboard-token"}}, 200},
        // The page changes nothing: other methods are refused even when admitted.
        {"POST", "/admin", {{"authorization", "Bearer dashboard-token"}}, 405},
        {"DELETE", "/admin/", {{"authorization", "Bearer dashboard-token"}}, 405},
    };
    for (const auto& c : cases) {
        const Response reply = call(c.method, c.target, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body == admin::dashboard_html(), c.status == 200) << c.method << " " << c.target;
        if (c.status == 405) {
            EXPECT_EQ(header(reply, "allow"), "GET, HEAD");
        }
    }
    EXPECT_TRUE(call("GET", "/admin", {{"authorization", "Bearer dashboard-token"}}).headers.contains("set-cookie"));
}

TEST_F(DashboardRoutes, ABrowserWithoutASessionIsSentToTheLoginPageWhenCredentialsAreConfigured) {
    state_.admin_auth.admin_credentials = http::AdminCredentials{.username = "admin", .password_hash = "$argon2id$unused"};
    for (const std::string target : {"/admin", "/admin/"}) {
        const Response reply = call("GET", target, {{"accept", "text/html,application/xhtml+xml"}});
        EXPECT_EQ(reply.status, 307) << target;
        EXPECT_EQ(header(reply, "location"), "/admin/login") << target;
    }
}

}  // namespace
}  // namespace drelm::acme::server
