/*
 * Pulls an API key out of the request headers and turns it into a key record or a ready 401
 * answer. Extraction looks only at the headers, so a request without a key is refused before
 * validation is awaited.
 */
#include "acme/api/rest_key_auth.hpp"

#include "acme/api/api_error.hpp"
#include "acme/endpoints/api_key_auth.hpp"

namespace drelm::acme::api {
namespace {

constexpr std::string_view kBearer = "Bearer ";

// Gives an empty view for blank text; otherwise a view into the argument's characters, which must
// outlive it.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kWhite = " \t";
    const auto first = text.find_first_not_of(kWhite);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

}  // namespace

std::optional<std::string> rest_presented_api_key(const http::Headers& headers) {
    // The prefix is matched with its case and its space: "Bearer k1" gives k1, while "bearer k1"
    // does not match and leaves X-API-Key to decide.
    if (const auto authorization = headers.get("authorization");
        authorization && endpoints::is_plain_ascii_value(*authorization) && authorization->starts_with(kBearer)) {
        const std::string_view key = trimmed(authorization->substr(kBearer.size()));
        if (key.empty()) return std::nullopt;
        return std::string(key);
    }
    if (const auto header_key = headers.get("x-api-key"); header_key && endpoints::is_plain_ascii_value(*header_key)) {
        const std::string_view key = trimmed(*header_key);
        if (!key.empty()) return std::string(key);
    }
    return std::nullopt;
}

boost::asio::awaitable<base::Result<state::ApiKey, http::Response>> authenticate_api_key(
    endpoints::EndpointState& state, const http::Headers& headers) {
    using Result = base::Result<state::ApiKey, http::Response>;
    const std::optional<std::string> key = rest_presented_api_key(headers);
    if (!key) co_return Result(base::Err(api_error(401, kMissingApiKey)));
    std::optional<state::ApiKey> record = co_await endpoints::validate_api_key(state, *key);
    if (!record) co_return Result(base::Err(api_error(401, kInvalidApiKey)));
    co_return Result(std::move(*record));
}

}  // namespace drelm::acme::api
