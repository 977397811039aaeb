#include "acme/server/dashboard_routes.hpp"

#include "acme/admin/dashboard_page.hpp"

namespace drelm::acme::server {

Router dashboard_routes() {
    const RouteHandler page = [](http::Request&, const PathParams&) -> boost::asio::awaitable<http::Response> {
        co_return admin::admin_dashboard_page();
    };
    Router routes;
    routes.get("/admin", page);
    routes.get("/admin/", page);
    return routes;
}

}  // namespace drelm::acme::server
