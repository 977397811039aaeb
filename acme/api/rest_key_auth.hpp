#pragma once
// Who calls a REST operation: the API key a request presents, judged by the key store before
// the operation looks at anything else of the request.
//
// The key comes from the first `Authorization` header when its value is plain ASCII (visible
// characters and tabs) and begins with "Bearer " exactly: the rest, white space trimmed. Such a
// header that holds nothing after the trim is "missing" at once, whatever `X-API-Key` says.
// Without a usable `Authorization` header the first `X-API-Key` header, trimmed, is the key; it
// too must be plain ASCII. A key that does not validate is refused; there is no second try with
// the other header.

#include <utility>  // before any Asio header

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"
#include "acme/state/api_key_store.hpp"
#include "base/result.hpp"

namespace drelm::acme::api {

inline constexpr std::string_view kMissingApiKey =
    "Missing API key. Provide via Authorization: Bearer or X-API-Key header.";
inline constexpr std::string_view kInvalidApiKey = "Invalid or revoked API key.";

// The presented key by the rule above; nothing when the request presents none.
std::optional<std::string> rest_presented_api_key(const http::Headers& headers);

// The caller's key record, or the 401 problem answer ("missing" or "invalid").
boost::asio::awaitable<base::Result<state::ApiKey, http::Response>> authenticate_api_key(
    endpoints::EndpointState& state, const http::Headers& headers);

}  // namespace drelm::acme::api
