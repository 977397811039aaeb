#pragma once
// The one request dispatcher of the main listener: every path the server answers, the methods of
// each, the two route layers (admin access, rate limiting), the global layers and the fallback.

#include <utility>  // before any Asio header

#include "acme/http/http_message.hpp"
#include "acme/server/app_state.hpp"

namespace drelm::acme::server {

// Every handler and layer keeps a reference to `state`, which must outlive the router.
http::Handler build_router(AppState& state);

}  // namespace drelm::acme::server
