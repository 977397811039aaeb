#pragma once
// GET `/health`, for load balancers and monitoring. Everyone gets the overall status and whether
// a CA is available:
//
//   {"status":"healthy","ca":{"available":true}}
//
// A caller with an API key of any scope (`authorization: Bearer <key>` or `x-api-key`), or with
// the admin user's Basic credentials, also gets the version, the uptime, the external signer's
// state, counts from the stores, two counters and the last CRL update:
//
//   {"status":"degraded","version":"0.5.2","uptime_seconds":7,"ca":{"available":true},
//    "signer":{"description":"...","healthy":false,"error":"Connection to CA failed: ..."},
//    "stats":{"accounts":1,"orders":2,"revocations":0,"certificates_issued":1,"requests_total":9},
//    "crl_last_update":"2024-01-01T00:00:00Z"}
//
// Status: "unhealthy" (503) with neither a cached local CA nor an external signer; "degraded"
// (200) when the signer's health check fails, whose error only the detailed reply shows;
// "healthy" (200) otherwise. Refused credentials give the anonymous reply, with nothing to tell
// them from none. The signer is checked on every request, with no time limit of its own. No
// nonce, no log line.

#include <utility>  // before any Asio header

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"

namespace drelm::acme::endpoints {

boost::asio::awaitable<http::Response> get_health(EndpointState& state, const http::Headers& headers);

}  // namespace drelm::acme::endpoints
