/*
 * Sends requests through the complete router, with the REST group mounted and one admin key in the
 * store, and compares status and start of body with a table. The fixture fills the application
 * state first and builds the router afterwards, because the handlers refer back into that state.
 * Going through build_router brings path matching, percent-decoding and the 405 answers into the
 * test along with the routes themselves. No certificates, orders or accounts are added, so
 * listings come back as "[]" and lookups end in 404.
 */
#include <utility>  // before any Asio header

#include "acme/server/rest_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/http/testing/http_test_support.hpp"
#include "acme/server/router.hpp"

namespace drelm::acme::server {
namespace {

using http::Request;
using http::Response;

constexpr std::string_view kAdminKey = "drelm_router-admin";

// Holds one application state and the router built on it; GoogleTest makes a new fixture object
// for each test, so nothing carries over between tests.
class RestRoutes : public ::testing::Test {
protected:
    RestRoutes() {
        // These bytes are used twice: as the secret given to the store and as the input to the
        // digest in the admin record. The two must agree for kAdminKey to be recognised, and the
        // secret must be as long as `raw`, because the copy checks no bounds.
        const base::Bytes raw(32, 0x21);
        base::SecretBytes secret(32);
        std::copy(raw.begin(), raw.end(), secret.span().begin());
        state::ApiKeyStore::Records records;
        records["admin"] = state::ApiKey{"admin", "router admin", state::ApiKeyScope::Admin,
                                         state::api_key_digest(base::ByteView(raw), kAdminKey), base::UtcTime::from_unix(0),
                                         std::nullopt};
        state_.endpoints.api_keys = std::make_shared<state::ApiKeyStore>(std::move(secret), std::nullopt, std::move(records));
        state_.endpoints.engine.domain_policy = engine::DomainPolicy({"**"}, {});
        // The other groups stay empty, so apart from the REST routes just the ones main_routes
        // adds itself are present.
        RouteGroups groups;
        groups.rest_api = rest_routes(state_);
        router_ = build_router(state_, std::move(groups));
    }

    // Sends one request and waits for its reply. An empty optional leaves the Content-Type header
    // out altogether, and `keyed` false leaves out the key, which is how the 401 cases are made.
    Response call(std::string method, std::string target, std::string body = {},
                  std::optional<std::string> content_type = "application/json", bool keyed = true) {
        Request request{.method = std::move(method), .target = std::move(target),
                        .peer = boost::asio::ip::make_address("192.0.2.1")};
        if (keyed) request.headers.set("X-API-Key", std::string(kAdminKey));
        if (content_type) request.headers.set("Content-Type", *content_type);
        request.body = std::move(body);
        // `request` is a local that the coroutine uses by reference; this works because
        // run_coroutine returns the finished reply, not something still to be awaited.
        return http::testing::run_coroutine([&] { return router_(request); });
    }

    // A fixed key that satisfies the admin settings; the cases below call paths under /api/v1 and
    // none under /admin.
    static http::SessionKey session_key() {
        http::SessionKey::Bytes bytes{};
        bytes.fill(0x5a);
        return http::SessionKey(bytes);
    }
    AppState state_{AcmeServerConfig(), http::AdminAuthSettings{.admin_token = std::nullopt,
                                                                .admin_credentials = std::nullopt,
                                                                .session_key = session_key()}};
    // Declared after `state_` so that it is destroyed first: its handlers hold references into
    // that state.
    http::Handler router_;
};

// The order of the checks shows in requests with two faults. The first two cases have no key and
// also a bad limit or a broken body, and still get 401; with a key, the same kinds of fault are
// reported as 400 or 415.
TEST_F(RestRoutes, TheKeyIsJudgedFirstThenTheFrameworkReadsTheInputs) {
    const std::string missing =
        R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Missing API key. Provide via Authorization: Bearer or X-API-Key header.","status":401})";
    struct Case {
        std::string method, target, body;
        std::optional<std::string> content_type;
        bool keyed;
        std::uint16_t status;
        std::string reply;  // the start of the body
    };
    // "limit=%2B2" decodes to "+2", which is accepted as a number, and the "+" in "san=a+b" stands
    // for a space. A repeated field gives 400 in a query but 422 in a JSON body.
    const std::vector<Case> cases = {
        {"GET", "/api/v1/certificates?limit=x", "", std::nullopt, false, 401, missing},
        {"POST", "/api/v1/enroll", "{", "text/plain", false, 401, missing},
        {"GET", "/api/v1/certificates?limit=-1", "", std::nullopt, true, 400,
         "Failed to deserialize query string: invalid digit found in string"},
        {"GET", "/api/v1/certificates?expired=True", "", std::nullopt, true, 400,
         "Failed to deserialize query string: provided string was not `true` or `false`"},
        {"GET", "/api/v1/certificates?san=a&san=b", "", std::nullopt, true, 400,
         "Failed to deserialize query string: duplicate field `san`"},
        {"GET", "/api/v1/certificates?limit=%2B2&san=a+b", "", std::nullopt, true, 200, "[]"},
        {"POST", "/api/v1/enroll", "{}", "text/plain", true, 415, "Expected request with `Content-Type: application/json`"},
        {"POST", "/api/v1/enroll", "{", "application/json", true, 400, "Failed to parse the request body as JSON: "},
        {"POST", "/api/v1/enroll", R"({"csr":"AA=="})", "application/json", true, 422,
         "Failed to deserialize the JSON body into the target type: missing field `sans`"},
        {"POST", "/api/v1/enroll", R"({"csr":1,"sans":[]})", "application/json", true, 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"POST", "/api/v1/certificates/ab/revoke", R"({"reason":256})", "application/json", true, 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"POST", "/api/v1/certificates/ab/revoke", R"({"reason":1,"reason":2})", "application/json", true, 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `reason`"},
        {"POST", "/api/v1/certificates/ab/revoke", "{}", "application/json", true, 404,
         R"({"type":"urn:ietf:params:acme:error:notFound","detail":"Certificate with serial 'ab' not found.","status":404})"},
        {"GET", "/api/v1/certificates/A%42/status", "", std::nullopt, true, 404,
         R"({"type":"urn:ietf:params:acme:error:notFound","detail":"Certificate with serial 'AB' not found.","status":404})"},
        {"GET", "/api/v1/ca/certificate", "", std::nullopt, false, 404,
         R"({"type":"urn:ietf:params:acme:error:notFound","detail":"No CA certificate is configured on this server.","status":404})"},
        {"GET", "/api/v1/ca/chain", "", std::nullopt, false, 404,
         R"({"type":"urn:ietf:params:acme:error:notFound","detail":"No CA certificate chain is available.","status":404})"},
        {"GET", "/api/v1/accounts", "", std::nullopt, true, 200, "[]"},
        {"GET", "/api/v1/orders", "", std::nullopt, true, 200, "[]"},
        {"GET", "/api/v1/enroll", "", std::nullopt, true, 405, ""},
        {"DELETE", "/api/v1/certificates/ab", "", std::nullopt, true, 405, ""},
    };
    for (const Case& c : cases) {
        // All cases run in one test, so the trace names the request that failed, and the EXPECT
        // checks let the remaining cases run.
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        const Response reply = call(c.method, c.target, c.body, c.content_type, c.keyed);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // An empty expected text is the start of any body, so the two 405 cases check the status
        // alone.
        EXPECT_TRUE(reply.body.starts_with(c.reply)) << reply.body;
        // In this table these statuses belong to the refusals of unreadable input, which are plain
        // text; the 401 and 404 cases expect JSON problems.
        if (c.status == 400 || c.status == 415 || c.status == 422) {
            EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
        }
    }
}

}  // namespace
}  // namespace drelm::acme::server
