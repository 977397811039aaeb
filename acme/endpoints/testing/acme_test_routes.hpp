/*
 * Serves a test listener by taking each request through one coroutine that splits the path, picks
 * a branch by the number of segments, then compares the first segment and the method. ACME
 * resources go through a shared step that turns away anything but POST and applies the rate
 * limiter, while the directory, nonce, publication and monitoring replies skip that step. A path
 * no branch takes drops to the not-found reply at the end. The handler keeps a reference to the
 * endpoint state, which must outlive it, and shares ownership of the limiter.
 */
#pragma once
// Test-only: the ACME resources, publication and monitoring endpoints behind the layers, as one
// `Handler` for the tests' HTTPS listener, so that real ACME clients can run whole flows against
// the handlers. A plain table of paths: the server's own router is built with start-up.

#include <utility>  // before any Asio header

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/endpoints/account_handlers.hpp"
#include "acme/endpoints/acme_post.hpp"
#include "acme/endpoints/authorization_handlers.hpp"
#include "acme/endpoints/certificate_handlers.hpp"
#include "acme/endpoints/crl_publication.hpp"
#include "acme/endpoints/directory.hpp"
#include "acme/endpoints/endpoint_state.hpp"
#include "acme/endpoints/health_endpoint.hpp"
#include "acme/endpoints/metrics_endpoint.hpp"
#include "acme/endpoints/order_handlers.hpp"
#include "acme/endpoints/pki_publication.hpp"
#include "acme/http/http_message.hpp"
#include "acme/http/not_found.hpp"
#include "acme/http/rate_limiter.hpp"
#include "acme/http/reply_counting.hpp"
#include "acme/http/request_id.hpp"
#include "acme/http/security_headers.hpp"

namespace drelm::acme::endpoints::testing {

struct AcmeTestRoutesOptions {
    bool rate_limit = false;
};

namespace detail {

// Drops one leading slash and cuts at the others, so "/acct/7/orders" gives "acct", "7", "orders"
// and "/" gives nothing. A trailing slash counts as an empty last segment: "/acct/" has two parts,
// not one. The views point into the caller's text and must not outlive it.
inline std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty()) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
        if (path.empty()) out.emplace_back();
    }
    return out;
}

// Turns "%2F" into 2 * 16 + 15 = 47, a slash. An escape that is cut short or not hexadecimal, such
// as "%4" or "%zz", stays as written, and a plus sign is not read as a space.
inline std::string percent_decoded(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace detail

// The whole stack: reply counting (outermost), request identifiers, security headers, then the
// route; the ACME POST resources also pass the rate limiter when asked for.
inline http::Handler acme_test_routes(EndpointState& state, AcmeTestRoutesOptions options = {}) {
    auto limiter = std::make_shared<state::AsyncRwLocked<http::RateLimiter>>(http::RateLimits{});
    // The second argument is the inverse of the option, so the default options pass true here. The
    // layer is given the limiter itself rather than the shared pointer, and the copy captured by
    // the routes below keeps it alive as long as they are.
    http::Layer limit = http::rate_limit_middleware(*limiter, !options.rate_limit);
    http::Handler routes = [&state, limiter, limit](http::Request& request) -> boost::asio::awaitable<http::Response> {
        const std::string method = request.method;
        const auto parts = detail::segments(request.path());
        const bool post = method == "POST";
        // The method is checked before the limiter, so a GET on an ACME resource is answered
        // without reaching it. The captures by reference are sound because every caller awaits the
        // result while the enclosing coroutine frame still exists.
        const auto acme_post = [&](auto handle) -> boost::asio::awaitable<http::Response> {
            if (!post) co_return co_await acme_method_not_allowed(state, request);
            // Each route passes a lambda of its own type, so it is wrapped in the one handler type
            // the layer accepts.
            http::Handler inner = [handle](http::Request& r) -> boost::asio::awaitable<http::Response> {
                co_return co_await handle(r);
            };
            co_return co_await limit(request, inner);
        };
        // For "/" there are no parts, and the empty name and id simply match no route.
        const std::string first = parts.empty() ? std::string() : std::string(parts[0]);
        const std::string id = parts.size() >= 2 ? std::string(parts[1]) : std::string();
        if (parts.size() == 1) {
            // Directory and nonce requests accept a plain POST without the limiter. Other methods,
            // such as DELETE, match nothing and end as not found, unlike the ACME resources below.
            if (first == "directory" && (method == "GET" || post)) co_return co_await get_directory(state, request);
            if (first == "new-nonce" && (method == "GET" || method == "HEAD" || post))
                co_return co_await new_nonce(state, request);
            if (first == "new-acct")
                co_return co_await acme_post([&](http::Request& r) { return new_account(state, r); });
            if (first == "new-order")
                co_return co_await acme_post([&](http::Request& r) { return new_order(state, r); });
            if (first == "key-change")
                co_return co_await acme_post([&](http::Request& r) { return key_change(state, r); });
            if (first == "revoke-cert")
                co_return co_await acme_post([&](http::Request& r) { return revoke_cert(state, r); });
            // These names exist for GET alone, so a POST to "/terms" falls through to not found.
            if (method == "GET") {
                if (first == "ca.crt") co_return get_ca_crt(state);
                if (first == "ca.cer") co_return get_ca_cer(state);
                if (first == "ca.p7c") co_return get_ca_p7c(state);
                if (first == "chain.p7c") co_return get_chain_p7c(state);
                if (first == "terms") co_return get_terms_page(state);
                if (first == "health") co_return co_await get_health(state, request.headers);
                if (first == "metrics") co_return co_await get_metrics(state, request.headers);
            }
        } else if (parts.size() == 2) {
            // An empty id gets this far: "/order/" has two parts, and the handler is called with
            // "".
            if (first == "acct") co_return co_await acme_post([&](http::Request& r) { return update_account(state, id, r); });
            if (first == "order") co_return co_await acme_post([&](http::Request& r) { return get_order(state, id, r); });
            if (first == "authz")
                co_return co_await acme_post([&](http::Request& r) { return get_or_deactivate_authorization(state, id, r); });
            if (first == "chall") co_return co_await acme_post([&](http::Request& r) { return respond_to_challenge(state, id, r); });
            if (first == "cert") co_return co_await acme_post([&](http::Request& r) { return get_certificate(state, id, r); });
            // Decoding comes after the split, so an escaped slash stays inside the name:
            // "/aia/a%2Fb" asks for "a/b" and is still two segments. The ACME ids above are passed
            // on undecoded.
            if (method == "GET" && first == "aia") co_return get_aia_resource(state, detail::percent_decoded(id));
            if (method == "GET" && first == "crl") co_return co_await get_crl(state, detail::percent_decoded(id));
        } else if (parts.size() == 3) {
            if (first == "acct" && parts[2] == "orders")
                co_return co_await acme_post([&](http::Request& r) { return list_account_orders(state, id, r); });
            if (first == "order" && parts[2] == "finalize")
                co_return co_await acme_post([&](http::Request& r) { return finalize_order(state, id, r); });
        }
        co_return http::fallback_not_found(request);
    };
    // Built from the inside out, each wrap enclosing the one before, so limiter refusals and
    // not-found replies come from within all three layers. The external URL is handed over here
    // and has to be set before this function is called.
    http::Handler stack = http::wrap(http::security_headers_middleware(state.engine.settings.external_url), std::move(routes));
    stack = http::wrap(http::request_id_middleware, std::move(stack));
    return http::wrap(http::reply_counting_layer(state.engine.metrics), std::move(stack));
}

}  // namespace drelm::acme::endpoints::testing
