/*
 * Binds the four EST paths to their enrolment handlers. Three routes share one context made from
 * the state and copied into each handler; the two POST routes check the body limit before they
 * pass the request on.
 */
#include "acme/server/est_routes.hpp"

#include "acme/enrol/est_endpoints.hpp"
#include "acme/server/request_inputs.hpp"

namespace drelm::acme::server {

Router est_routes(AppState& state) {
    using boost::asio::awaitable;
    using http::Request;
    using http::Response;
    const enrol::EnrolContext context{state.endpoints.engine, state.admin_auth.admin_credentials};
    Router routes;
    routes.get("/.well-known/est/cacerts",
               [context](Request&, const PathParams&) { return enrol::handle_est_cacerts(context); });
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame, so
    // the stored handler must live until the request is finished.
    routes.post("/.well-known/est/simpleenroll", [context](Request& request, const PathParams&) -> awaitable<Response> {
        // Must come before the body is moved out of the request below; a refusal is sent without
        // calling the enrolment handler.
        if (auto refused = body_limit_refusal(request)) co_return std::move(*refused);
        co_return co_await enrol::handle_est_simpleenroll(context, request.headers, std::move(request.body));
    });
    routes.post("/.well-known/est/simplereenroll", [context](Request& request, const PathParams&) -> awaitable<Response> {
        if (auto refused = body_limit_refusal(request)) co_return std::move(*refused);
        co_return co_await enrol::handle_est_simplereenroll(context, request.headers, std::move(request.body));
    });
    routes.get("/.well-known/est/csrattrs", [](Request&, const PathParams&) -> awaitable<Response> {
        co_return enrol::handle_est_csrattrs();
    });
    return routes;
}

}  // namespace drelm::acme::server
