#include <utility>  // before any Asio header

#include "acme/server/router.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "acme/engine/jwk_thumbprint.hpp"
#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/http/not_found.hpp"
#include "acme/http/testing/http_test_support.hpp"
#include "acme/server/request_inputs.hpp"
#include "acme/server/request_trace.hpp"

namespace drelm::acme::server {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;
using http::testing::run_coroutine;

constexpr std::string_view kExternal = "https://ca.test";
// The SHA-256 of "router-test-token", as the admin token is configured.
constexpr std::string_view kTokenDigest = "fad3d8f302a86b7ff5ce34182b6b25f4b978ea743dfb049bbe8e59440d456136";
// The request carries the token itself, while the fixture's state holds only its digest, so a
// match depends on the server hashing what it receives.
constexpr std::string_view kAdminBearer = "Bearer router-test-token";

// Takes the request by value, so a caller can send the same one again. The copy lives in this
// frame until run_coroutine returns, which keeps the reference held by the handler's coroutine
// valid throughout.
Response call(const http::Handler& handler, Request request) {
    return run_coroutine([&] { return handler(request); });
}

// The peer is the same for each request built here, so within a test they all draw on one client's
// rate limit budget. A test that needs a second client overwrites peer.
Request request_of(std::string method, std::string target) {
    return Request{.method = std::move(method), .target = std::move(target), .peer = boost::asio::ip::make_address("192.0.2.1")};
}

// A missing header reads as "(none)" and not as an empty string, so one string comparison can also
// assert that a header is absent.
std::string header(const Response& reply, std::string_view name) {
    const auto value = reply.headers.get(name);
    return value ? std::string(*value) : std::string("(none)");
}

// A stand-in handler: answers 200 with its name (and the parameters it got) and counts its calls.
struct StandIn {
    // Shows up as the first word of the reply body, which tells a test which handler answered.
    std::string name;
    int calls = 0;
    RouteHandler handler() {
        return [this](Request&, const PathParams& params) -> awaitable<Response> {
            ++calls;
            std::string body = name;
            for (const auto& [key, value] : params.values()) body += " " + key + "=" + value;
            co_return Response::text(200, body);
        };
    }
};

// A layer that notes its name in `x-layers` on the way back, so the reply shows who wrapped it
// and in which order (innermost first).
http::Layer marking(std::string name) {
    // The name is added after next has returned, so the innermost layer writes first. With group
    // inside group2, the first finds no header and sets "group", and the second makes it
    // "group,group2".
    return [name](Request& request, const http::Handler& next) -> awaitable<Response> {
        Response reply = co_await next(request);
        const std::string seen(reply.headers.get("x-layers").value_or(""));
        reply.headers.set("x-layers", seen.empty() ? name : seen + "," + name);
        co_return reply;
    };
}

// ---- the router on its own, with stand-ins ----

TEST(Router, MethodsHeadAndMethodNotAllowed) {
    StandIn get{"get"}, post{"post"}, head{"head"};
    Router router;
    router.get("/a", get.handler()).post("/a", post.handler());
    // HEAD is registered before GET on purpose: Allow follows registration order, so this route
    // reports "HEAD, GET" where /a reports "GET, HEAD, POST". It also shows that HEAD is not
    // listed twice when it has its own handler.
    router.on("HEAD", "/h", head.handler()).get("/h", get.handler());
    router.post("/p", post.handler());
    // into_handler can be called only on an rvalue, hence the move; the router is used up and no
    // route can be added afterwards.
    const http::Handler handler = std::move(router).into_handler();

    struct Case {
        std::string method, path;
        std::uint16_t status;
        std::string body, allow;
    };
    const std::vector<Case> cases = {
        {"GET", "/a", 200, "get", "(none)"},
        {"HEAD", "/a", 200, "", "(none)"},  // the GET handler, body left out
        {"POST", "/a", 200, "post", "(none)"},
        {"PUT", "/a", 405, "", "GET, HEAD, POST"},
        {"get", "/a", 405, "", "GET, HEAD, POST"},  // methods are case-sensitive
        {"HEAD", "/h", 200, "head", "(none)"},      // HEAD with a handler of its own keeps it
        {"DELETE", "/h", 405, "", "HEAD, GET"},
        {"GET", "/p", 405, "", "POST"},
        {"HEAD", "/p", 405, "", "POST"},
        {"GET", "/nowhere", 404, "", "(none)"},
    };
    for (const Case& c : cases) {
        const Response reply = call(handler, request_of(c.method, c.path));
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
        EXPECT_EQ(header(reply, "allow"), c.allow) << c.method << " " << c.path;
    }
    EXPECT_EQ(head.calls, 1);
    // The two calls are GET /a and HEAD /a. The check has to stand before the extra HEAD /a below,
    // which would raise the count to three.
    EXPECT_EQ(get.calls, 2);
    // The GET handler's own headers stay on the HEAD answer.
    EXPECT_EQ(header(call(handler, request_of("HEAD", "/a")), "content-type"), "text/plain; charset=utf-8");
}

TEST(Router, RouteLayerWrapsItsGroupsRoutesAndTheir405ButNothingElse) {
    StandIn in_group{"group"}, later{"later"}, main_route{"main"};
    Router group;
    group.get("/g", in_group.handler());
    // Only the catch-all handler is registered here, with no method of its own, so PUT gets 200
    // where /g would answer 405.
    group.other_methods("/g/other", in_group.handler());
    group.route_layer(marking("group"));
    group.get("/g/later", later.handler());  // after the layer: not wrapped
    // This layer wraps all three routes held by now. /g and /g/other already carry "group" and get
    // "group,group2", while /g/later gets "group2" alone.
    group.route_layer(marking("group2"));        // outside the first on the routes both wrap
    Router main;
    main.get("/m", main_route.handler());
    // The group's routes arrive with the layers they already carry, and /m gains none of them.
    main.merge(std::move(group));
    main.fallback([](Request&) -> awaitable<Response> { co_return Response::text(404, "fallback"); });
    main.layer(marking("inner"));
    // Added last and therefore outermost: it sees the reply after "inner" has, which gives
    // "inner,outer" at the end of each expected list.
    main.layer(marking("outer"));
    const http::Handler handler = std::move(main).into_handler();

    // The last row asks for "/g/", which the pattern "/g" does not match. It falls to the
    // fallback, so only the two global layers mark it.
    const std::vector<std::tuple<std::string, std::string, std::uint16_t, std::string>> cases = {
        {"GET", "/g", 200, "group,group2,inner,outer"},
        {"POST", "/g", 405, "group,group2,inner,outer"},
        {"PUT", "/g/other", 200, "group,group2,inner,outer"},
        {"GET", "/g/later", 200, "group2,inner,outer"},
        {"POST", "/g/later", 405, "group2,inner,outer"},
        {"GET", "/m", 200, "inner,outer"},
        {"POST", "/m", 405, "inner,outer"},
        {"GET", "/none", 404, "inner,outer"},
        {"POST", "/g/", 404, "inner,outer"},
    };
    for (const auto& [method, path, status, layers] : cases) {
        const Response reply = call(handler, request_of(method, path));
        EXPECT_EQ(reply.status, status) << method << " " << path;
        EXPECT_EQ(header(reply, "x-layers"), layers) << method << " " << path;
    }
}

TEST(Router, PathParametersArePercentDecodedAndMustBeUtf8) {
    StandIn account{"account"};
    Router router;
    router.get("/acct/:id/orders", account.handler());
    router.get("/files/*rest", account.handler());
    router.route_layer(marking("group"));
    const http::Handler handler = std::move(router).into_handler();

    // The query holds %FF, which is not valid UTF-8, yet the request succeeds: only path
    // parameters are decoded and checked.
    EXPECT_EQ(call(handler, request_of("GET", "/acct/%C3%A9t%C3%A9/orders?x=%FF")).body, "account id=\xc3\xa9t\xc3\xa9");
    // Matching comes before decoding, so %2F stays inside its segment and becomes a slash only in
    // the value. Decoding first would give the path an extra segment and miss the pattern.
    EXPECT_EQ(call(handler, request_of("GET", "/acct/a%2Fb/orders")).body, "account id=a/b");
    // The wildcard takes the remaining segments, slashes included, and its value has no leading
    // slash.
    EXPECT_EQ(call(handler, request_of("GET", "/files/a/b%20c")).body, "account rest=a/b c");

    // Four different ways to be invalid UTF-8: a byte that can never occur, a lead byte without
    // its continuation, an encoded surrogate, and an overlong form of the slash. The last one sits
    // in a wildcard, so both kinds of parameter are covered.
    for (const std::string target : {"/acct/%FF/orders", "/acct/%C3/orders", "/acct/%ED%A0%80/orders", "/files/x/%C0%AF"}) {
        const int before = account.calls;
        const Response reply = call(handler, request_of("GET", target));
        EXPECT_EQ(reply.status, 400) << target;
        const std::string name = target.starts_with("/acct") ? "id" : "rest";
        EXPECT_EQ(reply.body, "Invalid URL: path parameter `" + name + "` is not valid UTF-8 once percent-decoded");
        EXPECT_EQ(header(reply, "content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(header(reply, "x-layers"), "group");  // refused inside the route layer
        EXPECT_EQ(account.calls, before);
    }
    // A method that is not registered never gets as far as the parameters.
    EXPECT_EQ(call(handler, request_of("POST", "/acct/%FF/orders")).status, 405);
}

TEST(Router, FaultsOfTheTableAreRefusedWhenItIsBuilt) {
    StandIn stand_in{"x"};
    EXPECT_THROW(Router().get("/a", stand_in.handler()).get("/a", stand_in.handler()), std::logic_error);
    // A pattern has to begin with a slash; this one is refused at registration, not at
    // into_handler.
    EXPECT_THROW(Router().get("no-slash", stand_in.handler()), std::logic_error);
    Router group;
    group.post("/a", stand_in.handler());
    Router main;
    main.get("/a", stand_in.handler());
    // The methods differ, GET here and POST in the group, but merge refuses a shared pattern
    // whatever its methods.
    EXPECT_THROW(main.merge(std::move(group)), std::logic_error);
    Router clash;
    // Both patterns have a parameter in the same position under different names. Registration
    // accepts them, because conflicts between patterns are looked for only in into_handler.
    clash.get("/a/:id", stand_in.handler()).get("/a/:name/b", stand_in.handler());
    EXPECT_THROW(std::move(clash).into_handler(), std::logic_error);
}

// ---- the server's router ----

class ServerRouter : public ::testing::Test {
protected:
    // The external URL is stored twice, in the server configuration and in the engine's settings,
    // and a test that changes one has to consider the other. state_ is already built when this
    // body runs, so the admin token is filled in afterwards.
    ServerRouter() {
        state_.config.external_url = std::string(kExternal);
        state_.endpoints.engine.settings.external_url = std::string(kExternal);
        state_.admin_auth.admin_token = std::string(kTokenDigest);
    }

    // Replaces the whole limiter, so a test can state its budget as a small number of requests and
    // use it up in a few calls. The tests call it before build_router.
    void limit_to(std::uint32_t requests) {
        state_.rate_limiter.unshared() = http::RateLimiter(http::RateLimits{.max_requests = requests});
    }

    // A fixed key keeps the fixture free of randomness. The function is static because it serves
    // the initializer of state_, which runs before the constructor body.
    static http::SessionKey session_key() {
        http::SessionKey::Bytes bytes{};
        bytes.fill(0x3c);
        return http::SessionKey(bytes);
    }

    AppState state_{AcmeServerConfig(), http::AdminAuthSettings{.admin_token = std::nullopt,
                                                                .admin_credentials = std::nullopt,
                                                                .session_key = session_key()}};
};

// Recognizes the fallback's answer to a client that accepts HTML. The status matters: GET "/" also
// points to /admin, but with 308.
bool from_fallback_for_browser(const Response& reply) { return reply.status == 307 && header(reply, "location") == "/admin"; }

TEST_F(ServerRouter, RoutesAndRefusalsOfTheFixedTables) {
    const http::Handler router = build_router(state_);
    // The defaults keep the rows short: allow must be absent unless given, and a false empty_body
    // leaves the body unchecked; it does not demand a non-empty one.
    struct Case {
        std::string method, target;
        std::uint16_t status;
        std::string allow = "(none)";
        bool empty_body = false;
    };
    // Two kinds of 405 appear here. The router's own has an empty body and lists HEAD along with
    // GET, while ACME resources that accept only POST answer with a problem document and "POST".
    const std::vector<Case> cases = {
        {"GET", "/directory", 200},
        {"HEAD", "/directory", 200, "(none)", true},
        {"PUT", "/directory", 405, "GET, HEAD, POST", true},
        {"POST", "/directory", 415},  // POST-as-GET reaches the handler, which wants a JWS
        {"GET", "/new-nonce", 204, "(none)", true},
        {"GET", "/", 308, "(none)", true},
        {"POST", "/", 405, "GET, HEAD", true},
        {"GET", "/health", 503},  // answered by the health endpoint: no CA in this state
        {"GET", "/terms", 200},
        {"DELETE", "/health", 405, "GET, HEAD", true},
        {"POST", "/crl/ca.crl", 405, "GET, HEAD", true},
        {"GET", "/new-order", 405, "POST"},    // the ACME 405, a problem document
        {"HEAD", "/acct/abc", 405, "POST"},
        {"PUT", "/new-authz", 405, "POST"},
        {"POST", "/admin/settings", 405, "GET, HEAD", true},
    };
    for (const Case& c : cases) {
        const Response reply = call(router, request_of(c.method, c.target));
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << reply.body;
        EXPECT_EQ(header(reply, "allow"), c.allow) << c.method << " " << c.target;
        if (c.empty_body) {
            EXPECT_EQ(reply.body, "") << c.method << " " << c.target;
        }
    }
    EXPECT_EQ(header(call(router, request_of("GET", "/")), "location"), "/admin");
    const Response nonce_head = call(router, request_of("HEAD", "/new-nonce"));
    const Response nonce_get = call(router, request_of("GET", "/new-nonce"));
    EXPECT_NE(header(nonce_head, "replay-nonce"), "(none)");
    // Two requests must yield two different nonces, so neither HEAD nor GET may hand out a stored
    // or repeated value.
    EXPECT_NE(header(nonce_get, "replay-nonce"), header(nonce_head, "replay-nonce"));
    EXPECT_NE(call(router, request_of("GET", "/directory")).body.find("/new-nonce"), std::string::npos);
    EXPECT_EQ(call(router, request_of("GET", "/new-order")).body,
              R"({"type":"urn:ietf:params:acme:error:malformed","detail":"Method not allowed","status":405})");
}

TEST_F(ServerRouter, PathsNoPatternTakesReachTheFallbackAndAdminPathsTheAdminNotFoundPage) {
    const http::Handler router = build_router(state_);
    // Near misses of real routes: a trailing slash, an empty last or middle segment where a
    // parameter would stand, and an extra segment. None may match, so "/acct/" is not an account
    // with an empty id.
    for (const std::string target : {"/directory/", "/acct/", "/order//finalize", "/nothing", "/new-nonce/x"}) {
        // POST is used with the HTML Accept header and GET without it, which shows that the
        // fallback picks its answer by Accept and does not turn into a 405 for other methods.
        Request browser = request_of("POST", target);
        browser.headers.set("accept", "text/html");
        EXPECT_TRUE(from_fallback_for_browser(call(router, browser))) << target;
        const Response api = call(router, request_of("GET", target));
        EXPECT_EQ(api.status, 404) << target;
        EXPECT_EQ(api.body, http::kNotFoundProblem);
    }
    // Under /admin a browser gets the not-found page and no redirect to /admin, unlike the paths
    // above.
    for (const std::string target : {"/admin/settings", "/admin/api/certs/x/y"}) {
        Request browser = request_of("GET", target);
        browser.headers.set("accept", "text/html");
        const Response page = call(router, browser);
        EXPECT_EQ(page.status, 404) << target;
        // Compared with what the page function builds for the same request, so the test need not
        // repeat the page's text.
        EXPECT_EQ(page.body, http::admin_not_found_page(browser).body);
        EXPECT_EQ(header(page, "content-type"), header(http::admin_not_found_page(browser), "content-type"));
    }
}

TEST_F(ServerRouter, BodiesOverTheLimitAreRefusedOnlyWhereABodyIsRead) {
    const http::Handler router = build_router(state_);
    // Tests the exact boundary: a body of kRequestBodyLimit bytes is still read, and one byte more
    // is refused.
    for (const std::size_t size : {kRequestBodyLimit, kRequestBodyLimit + 1}) {
        Request post = request_of("POST", "/new-order");
        // Needed for the body at the limit: without this content type the request would end in 415
        // and never reach the JWS parsing that answers 400.
        post.headers.set("content-type", "application/jose+json");
        post.body = std::string(size, 'x');
        const Response reply = call(router, post);
        if (size > kRequestBodyLimit) {
            EXPECT_EQ(reply.status, 413);
            EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
            EXPECT_EQ(header(reply, "replay-nonce"), "(none)");  // new_order never ran
        } else {
            EXPECT_EQ(reply.status, 400) << reply.body;  // new_order's own refusal of a body that is no JWS
            EXPECT_NE(header(reply, "replay-nonce"), "(none)");
        }
        // The listener's own mark is honoured the same way.
        Request marked = request_of("POST", "/acct/1");
        // The body is left empty, so the 413 can come only from the mark and not from the size.
        marked.body_too_large = true;
        EXPECT_EQ(call(router, marked).status, 413);
        // A handler that takes no body answers whatever the body.
        Request get = request_of("GET", "/directory");
        get.body = std::string(size, 'x');
        EXPECT_EQ(call(router, get).status, 200);
    }
}

TEST_F(ServerRouter, EveryAnswerCarriesTheSecurityHeadersAndTheRequestIdAndIsCounted) {
    // With a budget of one, the order of the requests below matters: the first to reach the
    // rate-limited group uses it up and the later ones get 429.
    limit_to(1);
    const http::Handler router = build_router(state_);
    Request too_large = request_of("POST", "/new-acct");
    // No content type is set, yet 413 is expected and not 415, so the size is checked before the
    // media type.
    too_large.body = std::string(kRequestBodyLimit + 1, 'x');
    std::vector<std::pair<Request, std::uint16_t>> requests;
    requests.emplace_back(request_of("GET", "/nothing"), 404);
    requests.emplace_back(request_of("PUT", "/directory"), 405);
    requests.emplace_back(request_of("GET", "/directory"), 200);
    requests.emplace_back(std::move(too_large), 413);  // the first request of this client to the protocol group
    requests.emplace_back(request_of("POST", "/new-acct"), 429);
    // Without the limit this would be a 405, as GET is not registered there. The 429 shows that
    // the rate limit wraps the route's 405 answer too.
    requests.emplace_back(request_of("GET", "/acct/%FF"), 429);
    const auto counted_before = http::ServerMetrics::read(state_.endpoints.engine.metrics.requests);
    for (auto& [request, status] : requests) {
        // Copied before the request is moved into call, since the failure messages still need it.
        const std::string target = request.target;
        const Response reply = call(router, std::move(request));
        EXPECT_EQ(reply.status, status) << target;
        EXPECT_NE(header(reply, "x-request-id"), "(none)") << target;
        EXPECT_NE(header(reply, "strict-transport-security"), "(none)") << target;
        EXPECT_EQ(header(reply, "content-security-policy"), "default-src 'none'; frame-ancestors 'none'") << target;
        EXPECT_EQ(header(reply, "cache-control"), "no-store") << target;
    }
    // The difference must be six, one per request, so refusals with 404, 405, 413 and 429 are
    // counted like the 200. Comparing differences makes the counter's starting value irrelevant.
    EXPECT_EQ(http::ServerMetrics::read(state_.endpoints.engine.metrics.requests) - counted_before, requests.size());
}

TEST_F(ServerRouter, OnlyTheProtocolGroupIsRateLimited) {
    limit_to(3);
    StandIn scep{"scep"}, est{"est"}, api{"api"};
    RouteGroups groups;
    groups.scep.get("/scep", scep.handler());
    groups.est.get("/.well-known/est/cacerts", est.handler());
    groups.rest_api.get("/api/v1/orders", api.handler());
    const http::Handler router = build_router(state_, std::move(groups));

    // Outside the group: never counted, never refused.
    for (int i = 0; i < 10; ++i) {
        // Sixty requests from one client against a limit of three. Only 429 is ruled out, because
        // some of these paths answer with other errors in this state.
        for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
                 {"GET", "/directory"}, {"HEAD", "/new-nonce"}, {"GET", "/health"}, {"GET", "/api/v1/orders"},
                 {"GET", "/nothing"}, {"GET", "/ca.crt"}}) {
            EXPECT_NE(call(router, request_of(method, target)).status, 429) << target;
        }
    }
    // Inside it every path and every method counts, 405s included.
    EXPECT_EQ(call(router, request_of("GET", "/scep")).status, 200);
    // Uses up part of the budget although no handler runs. With the GET before it and the one
    // after it, the three allowed requests are spent.
    EXPECT_EQ(call(router, request_of("PUT", "/.well-known/est/cacerts")).status, 405);
    EXPECT_EQ(call(router, request_of("GET", "/new-order")).status, 405);
    for (const std::string target : {"/scep", "/.well-known/est/cacerts", "/new-order", "/chall/x"}) {
        EXPECT_EQ(call(router, request_of("POST", target)).status, 429) << target;
    }
    EXPECT_EQ(scep.calls, 1);
    // The PUT ended in a 405 and the POST in a 429, so the EST handler was never entered.
    EXPECT_EQ(est.calls, 0);
    // Another client has a budget of its own.
    Request other = request_of("GET", "/scep");
    // The budget is kept per peer address: a new address gets 200 on /scep right after the first
    // client was refused there.
    other.peer = boost::asio::ip::make_address("192.0.2.2");
    EXPECT_EQ(call(router, other).status, 200);
}

TEST_F(ServerRouter, WithTheSwitchOnNoRouteAnswers429) {
    limit_to(1);
    // Set before build_router, with a limit of one still in place, so the ten requests below would
    // run into 429 if the switch were ignored.
    state_.config.no_rate_limit = true;
    const http::Handler router = build_router(state_);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(call(router, request_of("GET", "/new-order")).status, 405);
        EXPECT_EQ(call(router, request_of("POST", "/new-acct")).status, 415);  // new_account's own refusal
    }
}

TEST_F(ServerRouter, AdminPagesPassTheAdminCheckButLoginLogoutAndOtherAdminPathsDoNot) {
    StandIn dashboard{"dashboard"}, status{"status"}, certificate{"certificate"}, login{"login"}, logout{"logout"};
    RouteGroups groups;
    groups.admin_pages.get("/admin", dashboard.handler());
    // Registered separately because "/admin" does not match a trailing slash; without this line
    // "/admin/" would go to the fallback.
    groups.admin_pages.get("/admin/", dashboard.handler());
    groups.admin_pages.get("/admin/api/status", status.handler());
    groups.admin_pages.get("/admin/api/certs/:id", certificate.handler());
    groups.admin_login.get("/admin/login", login.handler()).post("/admin/login", login.handler());
    groups.admin_login.get("/admin/logout", logout.handler()).post("/admin/logout", logout.handler());
    const http::Handler router = build_router(state_, std::move(groups));

    struct Case {
        std::string method, target;
        bool with_token;
        std::uint16_t status;
        std::string body;
        std::string allow = "(none)";
    };
    // Taken from the function that builds the reply, so the rows check that a request without the
    // token gets exactly the admin not-found body.
    const std::string refused(http::admin_not_found_reply(request_of("GET", "/admin")).body);
    // POST /admin/api/status shows the order of checks: without the token it is a 404, and only
    // with it a 405 naming the methods, because the admin layer wraps the 405 as well. PUT
    // /admin/logout gets its 405 without a token, being outside that layer.
    const std::vector<Case> cases = {
        {"GET", "/admin/api/status", false, 404, refused},
        {"GET", "/admin/api/status", true, 200, "status"},
        {"POST", "/admin/api/status", false, 404, refused},
        {"POST", "/admin/api/status", true, 405, "", "GET, HEAD"},
        {"HEAD", "/admin", true, 200, ""},
        {"GET", "/admin", false, 404, refused},
        {"GET", "/admin/", true, 200, "dashboard"},
        {"GET", "/admin/", false, 404, refused},
        {"GET", "/admin/api/certs/0A", true, 200, "certificate id=0A"},
        {"GET", "/admin/login", false, 200, "login"},
        {"POST", "/admin/login", false, 200, "login"},
        {"GET", "/admin/logout", false, 200, "logout"},
        {"POST", "/admin/logout", false, 200, "logout"},
        {"PUT", "/admin/logout", false, 405, "", "GET, HEAD, POST"},
        {"GET", "/admin/settings", false, 404, std::string(http::kNotFoundProblem)},
        {"GET", "/admin/api/certs/0A/x", false, 404, std::string(http::kNotFoundProblem)},
    };
    for (const Case& c : cases) {
        Request request = request_of(c.method, c.target);
        if (c.with_token) request.headers.set("authorization", std::string(kAdminBearer));
        const Response reply = call(router, request);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
        EXPECT_EQ(header(reply, "allow"), c.allow) << c.method << " " << c.target;
        EXPECT_NE(header(reply, "x-request-id"), "(none)");
    }
    // Four requests name this path, but only the GET with the token may reach the handler.
    EXPECT_EQ(status.calls, 1);
    EXPECT_EQ(dashboard.calls, 2);  // HEAD /admin and GET /admin/ with the token
}

TEST_F(ServerRouter, PreAuthorizationAnswers201WithTheAuthorizationItsUrlAndANonce) {
    using engine::testing::kBase;
    // Replaces the fixture's URL, because the kid and url in the signed header below are built
    // from kBase and have to agree with the server's own.
    state_.endpoints.engine.settings.external_url = std::string(kBase);
    state_.endpoints.engine.domain_policy = engine::DomainPolicy({"**.example"}, {});
    const auto& key = engine::testing::key_of(engine::JwsAlgorithm::ES256);
    state::Account account;
    account.id = "acct-1";
    account.status = state::AccountStatus::Valid;
    // The thumbprint is computed from the same key that is stored as jwk and that signs the
    // requests; the three have to belong together.
    account.jwk_thumbprint = engine::jwk_thumbprint(key.jwk()).value();
    account.jwk = key.jwk();
    ASSERT_TRUE(state_.endpoints.engine.accounts.value->create(account).has_value());
    const http::Handler router = build_router(state_);

    // Builds a complete signed request for one DNS name. A new nonce is issued on each call, so
    // the second request is judged by its identifier and not refused as a replay.
    const auto signed_post = [&](std::string_view value) {
        // The kid ends in the id of the account created above, which is how the server finds the
        // key. Inside this lambda the name hides the header() helper.
        nlohmann::ordered_json header{{"kid", std::string(kBase) + "/acct/acct-1"},
                                      {"nonce", state_.endpoints.engine.nonce_store.issue_nonce()},
                                      {"url", std::string(kBase) + "/new-authz"}};
        Request request = request_of("POST", "/new-authz");
        request.headers.set("content-type", "application/jose+json");
        request.body = key.body(header, nlohmann::ordered_json{{"identifier", {{"type", "dns"}, {"value", value}}}}.dump());
        return call(router, std::move(request));
    };
    const Response created = signed_post("www.shop.example");
    ASSERT_EQ(created.status, 201) << created.body;
    const auto body = nlohmann::json::parse(created.body);
    EXPECT_EQ(body["status"], "pending");
    EXPECT_EQ(body["identifier"]["value"], "www.shop.example");
    const std::string location = header(created, "location");
    ASSERT_TRUE(location.starts_with(std::string(kBase) + "/authz/")) << location;
    // The part after the last slash of Location is the authorization's id. Looking it up shows
    // that the authorization was stored and not merely described in the reply.
    EXPECT_TRUE(state_.endpoints.engine.authorizations.value.get_authorization(location.substr(location.rfind('/') + 1)));
    EXPECT_NE(header(created, "replay-nonce"), "(none)");
    EXPECT_EQ(header(created, "content-type"), "application/json");

    const Response refused = signed_post("www.elsewhere.test");
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("rejectedIdentifier"), std::string::npos) << refused.body;
    EXPECT_EQ(header(refused, "content-type"), "application/problem+json");
    // A refusal hands out a nonce as well, so the client can sign its next request without
    // fetching one first.
    EXPECT_NE(header(refused, "replay-nonce"), "(none)");
}

TEST(RequestTrace, LogsEveryRequestAtDebugAndServerErrorsAtError) {
    // Created before the first request, so the capture holds the lines of all three.
    http::testing::LogCapture log;
    Router router;
    router.get("/fails", [](Request&, const PathParams&) -> awaitable<Response> { co_return Response::text(503, "x"); });
    router.get("/works", [](Request&, const PathParams&) -> awaitable<Response> { co_return Response::text(200, "x"); });
    router.layer(request_trace_layer);
    const http::Handler handler = std::move(router).into_handler();
    call(handler, request_of("GET", "/works?a=1"));
    call(handler, request_of("GET", "/fails"));
    call(handler, request_of("POST", "/nothing"));

    using base::log::Level;
    constexpr std::string_view kTarget = "drelm_acme::server";
    // The logged uri keeps its query string.
    EXPECT_EQ(log.count_starting(Level::Debug, kTarget, "started processing request method=GET uri=\"/works?a=1\""), 1u);
    EXPECT_EQ(log.count_starting(Level::Debug, kTarget, "started processing request"), 3u);
    EXPECT_EQ(log.count_starting(Level::Debug, kTarget, "finished processing request"), 3u);
    // Of the statuses 200, 503 and 404 only the 503 counts as a failure; the 404 is logged as
    // finished and nothing more.
    EXPECT_EQ(log.count_starting(Level::Error, kTarget, "response failed"), 1u);
    std::vector<std::string> finished, failed;
    // Each call runs to its end before the next starts, so the finished lines stand in request
    // order: index 0 is /works and index 2 is /nothing.
    for (const std::string& line : log.lines()) {
        if (line.find("finished processing request") != std::string::npos) finished.push_back(line);
        if (line.find("response failed") != std::string::npos) failed.push_back(line);
    }
    // Has to be an ASSERT, since the lines below index into the vector and would read past its end
    // if one were missing.
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_NE(finished[0].find(" status=200"), std::string::npos) << finished[0];
    EXPECT_NE(finished[0].find(" latency="), std::string::npos) << finished[0];
    EXPECT_NE(finished[2].find(" status=404"), std::string::npos) << finished[2];
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(" classification=503"), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find(" latency="), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace drelm::acme::server
