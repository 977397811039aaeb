#pragma once
// The dashboard page's two routes, GET /admin and GET /admin/, for the admin pages group (behind
// the admin access layer); any other method there gets 405.

#include "acme/server/router.hpp"

namespace drelm::acme::server {

Router dashboard_routes();

}  // namespace drelm::acme::server
