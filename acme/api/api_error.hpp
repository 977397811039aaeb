#pragma once
// The error answer of every REST handler: a problem document {type, detail, status} in that
// order, compact, under "application/problem+json; charset=utf-8", whose type names the status
// (400 malformed, 401 unauthorized, 403 forbidden, 404 notFound, 409 conflict, any other
// serverInternal). And the scope check of the operations that need more than a read key.

#include <cstdint>
#include <optional>
#include <string_view>

#include "acme/http/http_message.hpp"
#include "acme/state/api_key_store.hpp"

namespace drelm::acme::api {

http::Response api_error(std::uint16_t status, std::string_view detail);

// Nothing when `key` ranks at or above `required`; else 403 "Insufficient scope: this operation
// requires '{required}' but key has '{held}'.".
std::optional<http::Response> scope_refusal(const state::ApiKey& key, state::ApiKeyScope required);

// A compact JSON text of `value`; text that is not UTF-8 is written with U+FFFD in its place.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace drelm::acme::api
