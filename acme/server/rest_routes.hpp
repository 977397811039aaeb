#pragma once
// The REST API group under /api/v1: the two CA downloads without a key; every other route runs
// the key check first, then reads its query or JSON body with the framework's refusals, then
// the handler. The router merges the group behind no route layer of its own.

#include "acme/server/app_state.hpp"
#include "acme/server/router.hpp"

namespace drelm::acme::server {

// Every handler keeps references into `state`, which must outlive the routes.
Router rest_routes(AppState& state);

}  // namespace drelm::acme::server
