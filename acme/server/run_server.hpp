#pragma once
// The second half of start-up: the stores, revocations, signer, cached CA, API keys, session key,
// nonces, rate limiter and metrics assembled into the application state; the router; the banner;
// then serving.

#include <utility>  // before any Asio header

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "acme/server/runtime.hpp"
#include "acme/server/server_config.hpp"
#include "acme/server/server_error.hpp"
#include "base/result.hpp"
#include "db/db_store.hpp"

namespace drelm::acme::server {

// Returns only when a step fails or serving ends. Awaited on the request threads' executor;
// `runtime` names the blocking pool. `db` is null without a database.
boost::asio::awaitable<base::Result<void, ServerError>> run_server(AcmeServerConfig config,
                                                                   std::shared_ptr<db::DbStore> db,
                                                                   ServerRuntime runtime);

}  // namespace drelm::acme::server
