/*
 * Runs the identifier and security layers together around small handlers and inspects the finished
 * replies. The tests cover the exact field order, the same headers on unlike replies, the path
 * rule that picks the policy, and an external URL that cannot be put in a header. Expected values
 * are spelled out here, so a changed header value must be changed in both places.
 */
#include <utility>  // before any Asio header

#include "acme/http/security_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/http/not_found.hpp"
#include "acme/http/request_id.hpp"
#include "acme/http/testing/http_test_support.hpp"

namespace drelm::acme::http {
namespace {

using testing::RecordingHandler;
using testing::run_coroutine;

constexpr std::string_view kUrl = "https://acme.example:8443";
constexpr std::string_view kAdminPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'";
constexpr std::string_view kStrictPolicy = "default-src 'none'; frame-ancestors 'none'";

// The two outer layers as the router stacks them, over `end`.
Response through_outer_layers(Request request, const Handler& end, std::string url = std::string(kUrl)) {
    // The identifier layer wraps the security layer and so touches the reply last, which is why
    // its header is expected at the end.
    const Handler stack = wrap(request_id_middleware, wrap(security_headers_middleware(std::move(url)), end));
    return run_coroutine(stack(request));
}

// The order is part of the expectation: the first test compares the fields as a sequence.
std::vector<HeaderField> security_fields(std::string_view policy) {
    return {
        {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-XSS-Protection", "0"},
        {"Content-Security-Policy", std::string(policy)},
        {"Referrer-Policy", "strict-origin-when-cross-origin"},
        {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
        {"Cache-Control", "no-store"},
    };
}

TEST(SecurityHeadersTest, HandlerLinksStayServerGoesCacheControlIsReplacedAndTheIdComesLast) {
    RecordingHandler end;
    end.reply = Response::json(201, "{}");
    end.reply.headers.append("Link", "<https://acme.example:8443/acct/1>;rel=\"up\"");
    // Two `Server` fields in different case show that removal ignores case and does not stop at
    // the first match.
    end.reply.headers.append("Server", "handler/1.0");
    end.reply.headers.append("Cache-Control", "max-age=3600");
    end.reply.headers.append("server", "again");
    end.reply.headers.set("Replay-Nonce", "nonce");
    const Response reply = through_outer_layers({.method = "POST", .target = "/new-acct"}, end.handler());

    std::vector<HeaderField> expected{
        {"content-type", "application/json"},
        {"Link", "<https://acme.example:8443/acct/1>;rel=\"up\""},
        {"Cache-Control", "no-store"},  // replaced where the handler had put it
        {"Replay-Nonce", "nonce"},
        {"link", "<https://acme.example:8443/directory>;rel=\"index\""},
    };
    // `Cache-Control` is skipped because it already stands in the list at the handler's position.
    // The five fields above plus seven here make 12, and the identifier makes 13.
    for (auto& field : security_fields(kStrictPolicy))
        if (field.name != "Cache-Control") expected.push_back(field);
    // Fatal on failure, so that `end() - 1` and `back()` below are not applied to an empty list.
    ASSERT_EQ(reply.headers.fields().size(), expected.size() + 1);
    // The last field is left out because its value is a fresh random identifier; only its name is
    // checked.
    EXPECT_EQ(std::vector<HeaderField>(reply.headers.fields().begin(), reply.headers.fields().end() - 1), expected);
    EXPECT_EQ(reply.headers.fields().back().name, "x-request-id");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "{}");
}

TEST(SecurityHeadersTest, EveryReplyTheFallbackIncludedCarriesTheEightHeadersAndOneIndexLink) {
    const Handler fallback = [](Request& request) -> boost::asio::awaitable<Response> {
        co_return fallback_not_found(request);
    };
    const Handler teapot = [](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(418, "x"); };
    for (const auto& [target, end] : std::vector<std::pair<std::string, Handler>>{
             {"/no/such/path", fallback}, {"/directory", teapot}, {"/admin/api/status", teapot}}) {
        const Response reply = through_outer_layers({.method = "GET", .target = target}, end);
        // The expected policy comes from the lookup function, so this proves that layer and lookup
        // agree; the literal policies are checked in the next test.
        for (const auto& field : security_fields(content_security_policy_for(target)))
            EXPECT_EQ(reply.headers.get_all(field.name), std::vector<std::string_view>{field.value}) << target;
        // The whole list is compared, so a second index link would fail as well.
        EXPECT_EQ(reply.headers.get_all("link"),
                  std::vector<std::string_view>{"<https://acme.example:8443/directory>;rel=\"index\""})
            << target;
        EXPECT_FALSE(reply.headers.contains("server")) << target;
        EXPECT_TRUE(reply.headers.contains("x-request-id")) << target;
    }
}

// The table marks the edges of the rule: "/administrator" matches because no "/" is required after
// the prefix, "/Admin" fails because case counts, and "/x/admin" fails because the match starts at
// the beginning. The two targets with a query show that only the part before "?" decides, in
// either direction.
TEST(SecurityHeadersTest, ThePolicyFollowsAPlainPrefixTestOfThePath) {
    for (const auto& [target, policy] : std::vector<std::pair<std::string, std::string_view>>{
             {"/admin", kAdminPolicy},
             {"/admin/", kAdminPolicy},
             {"/admin/login", kAdminPolicy},
             {"/administrator", kAdminPolicy},
             {"/admin?next=/", kAdminPolicy},
             {"/directory", kStrictPolicy},
             {"/ca.crt", kStrictPolicy},
             {"/Admin", kStrictPolicy},
             {"/x/admin", kStrictPolicy},
             {"/adm", kStrictPolicy},
             {"/directory?/admin", kStrictPolicy},
             {"", kStrictPolicy},
         }) {
        RecordingHandler end;
        const Response reply = through_outer_layers({.method = "GET", .target = target}, end.handler());
        EXPECT_EQ(reply.headers.get("Content-Security-Policy"), policy) << target;
    }
}

TEST(SecurityHeadersTest, AnExternalUrlThatCannotStandInAHeaderAddsNoLink) {
    RecordingHandler end;
    end.reply.headers.append("Link", "<x>;rel=\"up\"");
    // The line break inside this URL would otherwise end the `link` field and start another one,
    // "X: y".
    const Response reply =
        through_outer_layers({.method = "GET", .target = "/directory"}, end.handler(), "https://acme.example\r\nX: y");
    EXPECT_EQ(reply.headers.get_all("link"), std::vector<std::string_view>{"<x>;rel=\"up\""});
    // Skipping the link must not skip the rest of the layer's work.
    EXPECT_EQ(reply.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(checked_for_wire(reply).status, 200);
}

}  // namespace
}  // namespace drelm::acme::http
