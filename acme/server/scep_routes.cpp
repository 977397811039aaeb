/*
 * Connects three SCEP paths to the enrolment handlers. Each request's query is read first and a
 * POST's body second; a refusal from either reader is sent back as the response. Both handlers
 * share one service, which the captured pointers keep alive after scep_routes returns.
 */
#include "acme/server/scep_routes.hpp"

#include <memory>
#include <optional>
#include <string>

#include "acme/enrol/scep_server.hpp"
#include "acme/server/request_inputs.hpp"

namespace drelm::acme::server {
namespace {

struct ScepQuery {
    std::string operation;
    std::optional<std::string> message;
};

const FormReader<ScepQuery> read_scep_query = [](const FormRecord& record) -> base::Result<ScepQuery, std::string> {
    // DRELM_TRY leaves with the error of the first field that fails, so a bad `operation` is
    // reported before `message` is read.
    ScepQuery query;
    query.operation = DRELM_TRY(record.text("operation"));
    query.message = DRELM_TRY(record.optional_text("message"));
    return query;
};

}  // namespace

Router scep_routes(AppState& state) {
    auto service = std::make_shared<enrol::ScepService>(
        enrol::EnrolContext{state.endpoints.engine, state.endpoints.settings.admin_credentials});
    // A coroutine lambda reads its captures from the lambda object, so the stored handler must
    // outlive each coroutine it starts.
    const RouteHandler get = [service](http::Request& request, const PathParams&) -> boost::asio::awaitable<http::Response> {
        auto query = query_input(request, read_scep_query);
        if (!query) co_return std::move(query).error();
        std::string operation = std::move(query->operation);
        co_return co_await enrol::handle_scep_get(*service, std::move(operation));
    };
    const RouteHandler post = [service](http::Request& request, const PathParams&) -> boost::asio::awaitable<http::Response> {
        auto query = query_input(request, read_scep_query);
        if (!query) co_return std::move(query).error();
        auto body = raw_body_input(request);
        if (!body) co_return std::move(body).error();
        std::string operation = std::move(query->operation);
        // The handler is given a string of its own, whatever storage `body` refers to.
        std::string bytes(*body);
        co_return co_await enrol::handle_scep_post(*service, std::move(operation), std::move(bytes));
    };
    Router group;
    for (const char* path : {"/scep", "/pkiclient.exe", "/certsrv/mscep/mscep.dll"}) {
        group.get(path, get);
        group.post(path, post);
    }
    return group;
}

}  // namespace drelm::acme::server
