#pragma once
// The SCEP group of the protocol routes: `/scep`, `/pkiclient.exe` and `/certsrv/mscep/mscep.dll`,
// each with GET and POST. The query must name `operation` once (`message` is accepted and not
// used); otherwise the query refusal answers before any SCEP handler runs.

#include <utility>  // before any Asio header

#include "acme/server/app_state.hpp"
#include "acme/server/router.hpp"

namespace drelm::acme::server {

// The routes over `state`, which must outlive them; they share one RA identity.
Router scep_routes(AppState& state);

}  // namespace drelm::acme::server
