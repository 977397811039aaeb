#pragma once
// REST revocation (admin keys) and the status of a serial (any key).
//
// A revocation is recorded under the found certificate's own serial (its summary's, lower-case
// hexadecimal), so that the refusal of a second revocation, the status, the listings, the CRL and
// ACME revocation agree whatever letter case a caller writes; the answer and the log keep the
// serial as the path wrote it. Reasons are RFC 5280's 0 to 6 and 8 to 10. With a state directory
// the entry holds only once `ca/revocations.json` holds it too: a failed write takes it out again
// (500 "Failed to record revocation."). With an external signer nothing is recorded (403): that
// CA keeps the revocation state, and the local list would reach no relying party.
//
// Log target `drelm_acme::server::api`.

#include <utility>  // before any Asio header

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"
#include "acme/state/api_key_store.hpp"
#include "base/json_reader.hpp"

namespace drelm::acme::api {

struct RevokeRequest {
    std::optional<std::uint8_t> reason;  // absent: 0
};
// {"reason": 0..255} or {}; other members ignored, a member given twice refused.
base::json::ReadResult<RevokeRequest> read_revoke_request(const base::json::Node& node);

// POST /api/v1/certificates/:serial/revoke, after the key check.
boost::asio::awaitable<http::Response> api_revoke_certificate(endpoints::EndpointState& state, state::ApiKey key,
                                                              std::string serial, RevokeRequest request);
// GET /api/v1/certificates/:serial/status, after the key check: {serial, status "valid"} or
// {serial, status "revoked", revoked_at, reason}.
boost::asio::awaitable<http::Response> api_certificate_status(endpoints::EndpointState& state, std::string serial);

}  // namespace drelm::acme::api
