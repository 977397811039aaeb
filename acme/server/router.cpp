/*
 * Collects routes, layers and a fallback in a Router and freezes them into one handler that serves
 * requests from a shared, unchanging table. A request passes the global layers first, then the
 * matcher picks a route by path alone, then come that route's own layers, and last the handler for
 * its method. Registration mistakes throw std::logic_error while the router is being built, not
 * when a request arrives. main_routes puts the server together from its own routes and the given
 * groups, applying layers to a group before merging it. The handlers refer to the AppState, which
 * must outlive them.
 */
#include "acme/server/router.hpp"

#include <memory>
#include <stdexcept>

#include "acme/endpoints/account_handlers.hpp"
#include "acme/endpoints/acme_objects.hpp"
#include "acme/endpoints/acme_post.hpp"
#include "acme/endpoints/acme_reply.hpp"
#include "acme/endpoints/authorization_handlers.hpp"
#include "acme/endpoints/certificate_handlers.hpp"
#include "acme/endpoints/crl_publication.hpp"
#include "acme/endpoints/directory.hpp"
#include "acme/endpoints/health_endpoint.hpp"
#include "acme/endpoints/metrics_endpoint.hpp"
#include "acme/endpoints/order_handlers.hpp"
#include "acme/endpoints/pki_publication.hpp"
#include "acme/engine/pre_authorization.hpp"
#include "acme/http/admin_auth.hpp"
#include "acme/http/not_found.hpp"
#include "acme/http/rate_limiter.hpp"
#include "acme/http/reply_counting.hpp"
#include "acme/http/request_id.hpp"
#include "acme/http/security_headers.hpp"
#include "acme/server/request_inputs.hpp"
#include "acme/server/request_trace.hpp"
#include "acme/server/route_matcher.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::server {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

using RawParams = std::vector<std::pair<std::string, std::string>>;

// A route as it is served. Nothing changes it after into_handler, so concurrent requests can share
// it.
struct FinishedRoute {
    std::vector<std::pair<std::string, RouteHandler>> methods;
    std::optional<RouteHandler> other_methods;
    std::vector<http::Layer> layers;
    std::string allow;  // the `Allow` value of the 405
};

// An index returned by `matcher` is a position in `routes`; the two are filled in step.
struct Table {
    RouteMatcher matcher;
    std::vector<FinishedRoute> routes;
    http::Handler fallback;
};

const RouteHandler* handler_for(const FinishedRoute& route, std::string_view method) {
    for (const auto& [name, handler] : route.methods)
        if (name == method) return &handler;
    return nullptr;
}

// Lists the methods in order of registration, with HEAD after GET where it is answered through
// GET. GET and POST give "GET, HEAD, POST"; HEAD, GET and POST, as on /new-nonce, give "HEAD, GET,
// POST" without a second HEAD.
std::string allow_value(const std::vector<std::pair<std::string, RouteHandler>>& methods) {
    const auto registered = [&](std::string_view method) {
        for (const auto& entry : methods)
            if (entry.first == method) return true;
        return false;
    };
    std::string out;
    const auto add = [&out](std::string_view method) {
        if (!out.empty()) out += ", ";
        out += method;
    };
    for (const auto& entry : methods) {
        add(entry.first);
        if (entry.first == "GET" && !registered("HEAD")) add("HEAD");
    }
    return out;
}

// Decoding happens after matching, so an escaped slash cannot split a segment: "/acct/a%2Fb"
// matches "/acct/:id" and yields "a/b". A value such as "%ff" is refused with 400.
base::Result<PathParams, Response> decoded_params(const RawParams& raw) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(raw.size());
    for (const auto& [name, value] : raw) {
        std::string decoded = percent_decode(value);
        if (!base::is_valid_utf8(decoded))
            return base::Err(Response::text(
                400, "Invalid URL: path parameter `" + name + "` is not valid UTF-8 once percent-decoded"));
        out.emplace_back(name, std::move(decoded));
    }
    return PathParams(std::move(out));
}

// Chooses by method within a route that already matches the path. The order is: the method itself,
// GET in place of HEAD, the route's handler for other methods, and at last a 405 with the Allow
// header.
awaitable<Response> answer_method(const FinishedRoute& route, const RawParams& raw, Request& request) {
    const RouteHandler* handler = handler_for(route, request.method);
    bool drop_body = false;
    if (!handler && request.method == "HEAD") {
        handler = handler_for(route, "GET");
        // Stays false when the route has no GET either, so HEAD on a POST-only route is treated
        // like any other unregistered method.
        drop_body = handler != nullptr;
    }
    if (!handler) {
        // This handler gets no path parameters, even if the pattern has some.
        if (route.other_methods) co_return co_await (*route.other_methods)(request, PathParams());
        Response refused = Response::empty(405);
        refused.headers.set("allow", route.allow);
        co_return refused;
    }
    // Decoded once a handler is known, so a wrong method on a path with a bad escape gets the
    // method's answer, not the 400.
    auto params = decoded_params(raw);
    if (!params) co_return std::move(params).error();
    Response reply = co_await (*handler)(request, *params);
    // The GET handler has run in full; its status and headers stay and the body alone is removed,
    // as HEAD requires.
    if (drop_body) reply.body.clear();
    co_return reply;
}

// One request on its way through a route's layers.
struct RouteCall {
    // Both refer to objects that dispatch keeps alive until the reply is ready.
    const FinishedRoute& route;
    const RawParams& raw;
};

// The route's layers from the `depth`-th outermost inwards (the last one added is the outermost),
// then the method's handler. The layers are the route's own, not copies made per request, and
// each `next` fits in its std::function without an allocation.
awaitable<Response> through_layers(const RouteCall* call, std::size_t depth, Request& request) {
    const auto& layers = call->route.layers;
    if (depth == layers.size()) co_return co_await answer_method(call->route, call->raw, request);
    // `next` lives in this coroutine's frame, so it remains valid while the awaited layer uses it;
    // a layer must not keep it for later.
    const http::Handler next = [call, depth](Request& inner) { return through_layers(call, depth + 1, inner); };
    // With three layers, depth 0 runs layers[2], depth 2 runs layers[0], and depth 3 reaches the
    // handler.
    co_return co_await layers[layers.size() - 1 - depth](request, next);
}

// A path without a route goes to the fallback and passes no route layer, so neither the admin
// check nor the rate limit applies to it.
awaitable<Response> dispatch(const Table& table, Request& request) {
    const auto found = table.matcher.match(request.path());
    if (!found) co_return co_await table.fallback(request);
    const FinishedRoute& route = table.routes[found->route];
    RawParams raw;
    raw.reserve(found->parameters.size());
    // The match holds views into the request's path; the copies stay valid even if a layer changes
    // the request.
    for (const MatchedParameter& parameter : found->parameters) raw.emplace_back(parameter.name, parameter.value);
    // `call` and `raw` belong to this frame, so the result has to be awaited here: returning the
    // awaitable directly would leave the layers with dangling references.
    const RouteCall call{route, raw};
    co_return co_await through_layers(&call, 0, request);
}

}  // namespace

// An unknown name gives an empty string and no error. The matcher never yields an empty value, so
// an empty result means that the pattern has no parameter of that name.
std::string PathParams::get(std::string_view name) const {
    for (const auto& [key, value] : values_)
        if (key == name) return value;
    return {};
}

// Finds or creates the route for exactly this pattern text. "/a/:id" and "/a/:name" count as two
// routes here; into_handler refuses such a pair. Use the returned reference before adding another
// route, which may move the stored ones.
Router::Route& Router::route_for(std::string_view pattern) {
    for (Route& route : routes_)
        if (route.pattern == pattern) return route;
    if (auto parsed = parse_path_pattern(pattern); !parsed) throw std::logic_error(parsed.error());
    routes_.push_back(Route{std::string(pattern), {}, std::nullopt, {}});
    return routes_.back();
}

Router& Router::on(std::string_view method, std::string_view pattern, RouteHandler handler) {
    Route& route = route_for(pattern);
    for (const auto& entry : route.methods)
        if (entry.first == method)
            throw std::logic_error(std::string(method) + " registered twice on " + std::string(pattern));
    route.methods.emplace_back(std::string(method), std::move(handler));
    return *this;
}

Router& Router::other_methods(std::string_view pattern, RouteHandler handler) {
    Route& route = route_for(pattern);
    if (route.other_methods) throw std::logic_error("other methods answered twice on " + std::string(pattern));
    route.other_methods = std::move(handler);
    return *this;
}

// Moves the group's routes over together with the route layers they already have, so a layer put
// on a group covers that group alone.
Router& Router::merge(Router group) {
    // Neither would be carried over by the loop below, so a group that has them is refused instead
    // of quietly losing them.
    if (group.fallback_ || !group.layers_.empty())
        throw std::logic_error("a merged group has no fallback and no global layers");
    for (Route& route : group.routes_) {
        for (const Route& held : routes_)
            if (held.pattern == route.pattern) throw std::logic_error("path registered twice: " + route.pattern);
        routes_.push_back(std::move(route));
    }
    return *this;
}

// Reaches the routes present at the time of the call. Routes added or merged later do not get the
// layer, so it has to come after the group's routes and before the group is merged into a larger
// router.
Router& Router::route_layer(http::Layer layer) {
    for (Route& route : routes_) route.layers.push_back(layer);
    return *this;
}

Router& Router::fallback(http::Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

Router& Router::layer(http::Layer layer) {
    layers_.push_back(std::move(layer));
    return *this;
}

// Consumes the router: handlers and layers are moved out, hence the && on the method.
http::Handler Router::into_handler() && {
    auto table = std::make_shared<Table>();
    for (Route& route : routes_) {
        // The current size is the index the route gets from the push_back below, so insertion has
        // to come first, once per route. Patterns that differ in text but clash in a parameter
        // name are found here.
        if (auto added = table->matcher.insert(route.pattern, table->routes.size()); !added)
            throw std::logic_error(added.error());
        // Must be computed before the next statement moves `route.methods` away.
        std::string allow = allow_value(route.methods);
        table->routes.push_back(
            FinishedRoute{std::move(route.methods), std::move(route.other_methods), std::move(route.layers), std::move(allow)});
    }
    table->fallback = fallback_ ? std::move(*fallback_)
                                : http::Handler([](Request&) -> awaitable<Response> { co_return Response::empty(404); });
    // The closure shares ownership of the table, but dispatch takes it by reference, so the
    // handler must be kept until the replies it started are finished.
    http::Handler stack = [table](Request& request) { return dispatch(*table, request); };
    // Each layer wraps what has been built so far, so the layer added last is the first to see a
    // request and the last to see its reply.
    for (http::Layer& layer : layers_) stack = http::wrap(std::move(layer), std::move(stack));
    return stack;
}

namespace {

// An endpoint that reads the raw body: a body over the limit is refused before it runs.
template <typename Handle>
RouteHandler reading_body(Handle handle) {
    return [handle = std::move(handle)](Request& request, const PathParams& params) -> awaitable<Response> {
        // body_limit_layer has emptied an oversized body by this point; without this check the
        // endpoint would take it for an empty one.
        if (auto refused = body_limit_refusal(request)) co_return std::move(*refused);
        co_return co_await handle(request, params);
    };
}

// An endpoint whose answer needs no waiting.
template <typename Answer>
RouteHandler answering(Answer answer) {
    return [answer = std::move(answer)](Request& request, const PathParams& params) -> awaitable<Response> {
        co_return answer(request, params);
    };
}

// Pre-authorization: the engine does the work; the reply is 201 with the authorization, its URL
// and the nonce issued before anything was checked, or the problem with that nonce.
awaitable<Response> new_authz(endpoints::EndpointState& state, const Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    auto authz = co_await engine::process_new_authz(state.engine, base::as_bytes(request.body));
    if (!authz) co_return endpoints::acme_error_response(authz.error(), nonce);
    // Built before the next statement moves the authorization out of `authz`.
    std::string location = endpoints::authorization_url(state, authz->id);
    co_return endpoints::with_reply_headers(
        endpoints::authorization_json_response(std::move(authz).value()), 201,
        {{"content-type", "application/json"}, {"location", std::move(location)}, {"Replay-Nonce", nonce}});
}

// The ACME resources, each a POST; any other method there gets the ACME 405.
Router acme_routes(endpoints::EndpointState& state) {
    Router routes;
    using endpoints::EndpointState;
    const auto with_state = [&state](auto handle) {
        return reading_body([&state, handle](Request& request, const PathParams& params) {
            return handle(state, request, params);
        });
    };
    // Registers both halves of an ACME resource. GET on /new-acct therefore ends in
    // acme_method_not_allowed and not in the plain 405 of answer_method.
    const auto post = [&](std::string_view pattern, auto handle) {
        routes.post(pattern, with_state(handle));
        routes.other_methods(pattern, [&state](Request& request, const PathParams&) {
            return endpoints::acme_method_not_allowed(state, request);
        });
    };
    post("/new-acct", [](EndpointState& s, Request& r, const PathParams&) { return endpoints::new_account(s, r); });
    post("/new-order", [](EndpointState& s, Request& r, const PathParams&) { return endpoints::new_order(s, r); });
    post("/new-authz", [](EndpointState& s, Request& r, const PathParams&) { return new_authz(s, r); });
    post("/acct/:id", [](EndpointState& s, Request& r, const PathParams& p) {
        return endpoints::update_account(s, p.get("id"), r);
    });
    post("/acct/:id/orders", [](EndpointState& s, Request& r, const PathParams& p) {
        return endpoints::list_account_orders(s, p.get("id"), r);
    });
    post("/order/:id", [](EndpointState& s, Request& r, const PathParams& p) {
        return endpoints::get_order(s, p.get("id"), r);
    });
    post("/order/:id/finalize", [](EndpointState& s, Request& r, const PathParams& p) {
        return endpoints::finalize_order(s, p.get("id"), r);
    });
    post("/authz/:id", [](EndpointState& s, Request& r, const PathParams& p) {
        return endpoints::get_or_deactivate_authorization(s, p.get("id"), r);
    });
    post("/chall/:id", [](EndpointState& s, Request& r, const PathParams& p) {
        return endpoints::respond_to_challenge(s, p.get("id"), r);
    });
    post("/cert/:id", [](EndpointState& s, Request& r, const PathParams& p) {
        return endpoints::get_certificate(s, p.get("id"), r);
    });
    post("/revoke-cert", [](EndpointState& s, Request& r, const PathParams&) { return endpoints::revoke_cert(s, r); });
    post("/key-change", [](EndpointState& s, Request& r, const PathParams&) { return endpoints::key_change(s, r); });
    return routes;
}

// Marks an oversized body and drops it, but lets the request continue, so a route that ignores the
// body, such as /directory, still answers. A body of exactly `limit` bytes passes.
http::Layer body_limit_layer(std::size_t limit) {
    return [limit](Request& request, const http::Handler& next) -> awaitable<Response> {
        if (request.body.size() > limit) {
            request.body_too_large = true;
            request.body = std::string();
        }
        co_return co_await next(request);
    };
}

}  // namespace

// The order matters for layers: each group gets its route layer while it is still separate, and is
// merged afterwards. Two groups that share a pattern make merge throw.
Router main_routes(AppState& state, RouteGroups groups) {
    endpoints::EndpointState& endpoints = state.endpoints;

    Router admin = std::move(groups.admin_pages);
    admin.route_layer(http::admin_auth_middleware(
        state.admin_auth, http::AdminAuthOptions{.tls_configured = state.config.tls_cert.has_value(),
                                                 .blocking = endpoints.engine.blocking}));

    Router protocol = acme_routes(endpoints);
    protocol.merge(std::move(groups.scep));
    protocol.merge(std::move(groups.est));
    // Applies to the ACME resources, SCEP and EST, which use the one limiter in `state`. The
    // directory, nonces, REST API, health and metrics are outside it.
    protocol.route_layer(http::rate_limit_middleware(state.rate_limiter, state.config.no_rate_limit));

    Router main;
    main.get("/", [&endpoints](Request& r, const PathParams&) { return endpoints::redirect_root_to_admin(endpoints, r); });
    // Both also answer POST-as-GET, which every ACME resource must.
    const RouteHandler directory = [&endpoints](Request& r, const PathParams&) { return endpoints::get_directory(endpoints, r); };
    main.get("/directory", directory);
    main.on("POST", "/directory", directory);
    const RouteHandler nonce = [&endpoints](Request& r, const PathParams&) { return endpoints::new_nonce(endpoints, r); };
    // With HEAD registered itself, the reply comes straight from this handler and not through the
    // GET substitute in answer_method.
    main.on("HEAD", "/new-nonce", nonce);
    main.get("/new-nonce", nonce);
    main.on("POST", "/new-nonce", nonce);
    main.merge(std::move(protocol));
    main.merge(std::move(groups.rest_api));
    main.get("/health", [&endpoints](Request& r, const PathParams&) { return endpoints::get_health(endpoints, r.headers); });
    main.get("/metrics", [&endpoints](Request& r, const PathParams&) { return endpoints::get_metrics(endpoints, r.headers); });
    main.get("/ca.crt", answering([&endpoints](Request&, const PathParams&) { return endpoints::get_ca_crt(endpoints); }));
    main.get("/ca.cer", answering([&endpoints](Request&, const PathParams&) { return endpoints::get_ca_cer(endpoints); }));
    main.get("/ca.p7c", answering([&endpoints](Request&, const PathParams&) { return endpoints::get_ca_p7c(endpoints); }));
    main.get("/chain.p7c",
             answering([&endpoints](Request&, const PathParams&) { return endpoints::get_chain_p7c(endpoints); }));
    main.get("/terms", answering([&endpoints](Request&, const PathParams&) { return endpoints::get_terms_page(endpoints); }));
    // Not wrapped in `answering`, because get_crl returns an awaitable, whereas the neighbours
    // that are wrapped have their Response ready.
    main.get("/crl/:filename", [&endpoints](Request&, const PathParams& p) {
        return endpoints::get_crl(endpoints, p.get("filename"));
    });
    main.get("/aia/:filename", answering([&endpoints](Request&, const PathParams& p) {
                 return endpoints::get_aia_resource(endpoints, p.get("filename"));
             }));
    main.merge(std::move(groups.admin_login));
    main.merge(std::move(admin));
    // Takes admin paths that no more specific pattern matches, such as "/admin/settings" when no
    // group registers it. The rest is never empty, so "/admin/" does not come here. Other methods
    // than GET and HEAD on such a path get 405.
    main.get("/admin/*rest", answering([](Request& r, const PathParams&) { return http::admin_not_found_page(r); }));
    main.fallback([](Request& r) -> awaitable<Response> { co_return http::fallback_not_found(r); });
    return main;
}

http::Handler build_router(AppState& state, RouteGroups groups) {
    Router router = main_routes(state, std::move(groups));
    // Layers are added from the inside out. A request meets them in reverse: counting, body limit,
    // trace, request id, security headers, then the routes. The traced latency thus includes the
    // request id and header layers but not the body check or the counting.
    router.layer(http::security_headers_middleware(state.endpoints.engine.settings.external_url));
    router.layer(http::request_id_middleware);
    router.layer(request_trace_layer);
    router.layer(body_limit_layer(kRequestBodyLimit));
    // Outermost, so that every reply is counted, the refusals of every layer inside included.
    router.layer(http::reply_counting_layer(state.endpoints.engine.metrics));
    return std::move(router).into_handler();
}

// With empty groups the server still has the ACME resources and the routes main_routes adds
// itself, but no admin pages, SCEP, EST or REST API.
http::Handler build_router(AppState& state) { return build_router(state, RouteGroups{}); }

}  // namespace drelm::acme::server
