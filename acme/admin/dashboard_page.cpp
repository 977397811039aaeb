/*
 * Copies the compiled-in page into a fresh 200 reply on each call.
 */
#include "acme/admin/dashboard_page.hpp"

#include <string>

namespace drelm::acme::admin {

http::Response admin_dashboard_page() {
    return http::Response::with_body(200, "text/html; charset=utf-8", std::string(dashboard_html()));
}

}  // namespace drelm::acme::admin
