#pragma once
// How `/health` and `/metrics` find and check the API key a request presents. A key of any scope
// is accepted there.

#include <utility>  // before any Asio header

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"
#include "acme/state/api_key_store.hpp"

namespace drelm::acme::endpoints {

// True when every byte is a horizontal tab or visible ASCII (0x20 to 0x7E): the header values
// that are read as text at all.
bool is_plain_ascii_value(std::string_view value);

// The presented key, first match wins: the rest of an `authorization` value that begins with
// "Bearer " (exactly so: capital B, one space); otherwise the whole `x-api-key` value (possibly
// empty). A value that is not plain ASCII counts as absent.
std::optional<std::string_view> presented_api_key(const http::Headers& headers);

// The key store's verdict on `key`, its rewrite of the key file run on the blocking pool.
boost::asio::awaitable<std::optional<state::ApiKey>> validate_api_key(EndpointState& state, std::string_view key);

}  // namespace drelm::acme::endpoints
