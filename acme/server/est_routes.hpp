#pragma once
// The EST routes of the protocol group, each over the shared state: cacerts and csrattrs by GET
// without authentication, simpleenroll and simplereenroll by POST behind the admin Basic
// credentials. The router puts them behind the rate limit with the ACME resources; any other
// method there gets 405.

#include "acme/server/app_state.hpp"
#include "acme/server/router.hpp"

namespace drelm::acme::server {

// Every handler keeps references into `state`, which must outlive the routes.
Router est_routes(AppState& state);

}  // namespace drelm::acme::server
