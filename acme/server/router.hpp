#pragma once
// The one request dispatcher of the main listener: every path the server answers, the methods of
// each, the two route layers (admin access, rate limiting), the global layers and the fallback.
//
// `Router` is the small framework underneath. A route is a path pattern (route_matcher.hpp) with
// one handler per method. A GET handler also answers HEAD, with the body left out, unless HEAD
// has a handler of its own; any other method gets 405 with `Allow` naming the registered
// methods (GET bringing HEAD along) and an empty body, unless the route names a handler for
// every other method. A route layer wraps the routes its router holds when it is added: their
// method handlers and their 405 answers, never routes added later, routes of other routers
// merged in afterwards, or the fallback. A global layer wraps everything: every route, every
// 405 and the fallback; the last one added is the outermost.
//
// Path parameters reach a handler percent-decoded; one that is then not UTF-8 is refused with
// 400 "Invalid URL: " and a reason naming it, before the handler runs.

#include <utility>  // before any Asio header

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/http/http_message.hpp"
#include "acme/server/app_state.hpp"

namespace drelm::acme::server {

// The decoded path parameters of one request, in pattern order.
class PathParams {
public:
    PathParams() = default;
    explicit PathParams(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {}

    // The value of `name`; empty when the pattern has no such parameter.
    std::string get(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

using RouteHandler = std::function<boost::asio::awaitable<http::Response>(http::Request&, const PathParams&)>;

class Router {
public:
    Router() = default;
    Router(Router&&) = default;
    Router& operator=(Router&&) = default;

    // Registers `handler` for `method` on `pattern`. A pattern that does not parse, or a method
    // given twice for one pattern, is a fault of the table and throws std::logic_error.
    Router& on(std::string_view method, std::string_view pattern, RouteHandler handler);
    Router& get(std::string_view pattern, RouteHandler handler) { return on("GET", pattern, std::move(handler)); }
    Router& post(std::string_view pattern, RouteHandler handler) { return on("POST", pattern, std::move(handler)); }
    // The answer on `pattern` for every method it has no handler for, in place of the 405. It
    // is given no path parameters.
    Router& other_methods(std::string_view pattern, RouteHandler handler);

    // Takes over the routes of `group` with the route layers they carry. A pattern both hold
    // throws std::logic_error, as does a group with a fallback or global layers of its own.
    Router& merge(Router group);
    // Wraps every route held now (its handlers and its 405 answer).
    Router& route_layer(http::Layer layer);

    // The answer for a path no pattern matches, whatever the method; 404 with an empty body
    // until one is set.
    Router& fallback(http::Handler handler);
    Router& layer(http::Layer layer);

    // The finished dispatcher. Every route is checked against the others here: two patterns
    // that cannot both be matched throw std::logic_error.
    http::Handler into_handler() &&;

private:
    struct Route {
        std::string pattern;
        std::vector<std::pair<std::string, RouteHandler>> methods;  // in registration order
        std::optional<RouteHandler> other_methods;
        std::vector<http::Layer> layers;  // innermost first
    };
    Route& route_for(std::string_view pattern);

    std::vector<Route> routes_;
    std::optional<http::Handler> fallback_;
    std::vector<http::Layer> layers_;  // innermost first
};

// The route tables that join with handlers of their own; each is an empty router until then.
// `build_router` gives each its place and its route layer: the admin pages behind admin access,
// SCEP and EST behind the rate limit with the ACME resources, the REST API and the login and
// logout routes behind neither.
struct RouteGroups {
    Router admin_pages;
    Router scep;
    Router est;
    Router rest_api;
    Router admin_login;
};

// The main router over `state` with `groups` in their places, before any global layer.
Router main_routes(AppState& state, RouteGroups groups);

// Every handler and layer keeps a reference to `state`, which must outlive the router.
http::Handler build_router(AppState& state, RouteGroups groups);
http::Handler build_router(AppState& state);

}  // namespace drelm::acme::server
