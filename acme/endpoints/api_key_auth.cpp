/*
 * Finds the API key in a request's headers, as a view and not a copy, and has the key store judge
 * an owned copy of it, with the store's blocking work handed to the engine's blocking executor.
 */
#include "acme/endpoints/api_key_auth.hpp"

#include "acme/http/run_on.hpp"

#include <algorithm>
#include <functional>
#include <string>

namespace drelm::acme::endpoints {
namespace {

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

bool is_plain_ascii_value(std::string_view value) {
    // An empty value passes, since all_of holds for an empty range; this is how an empty x-api-key
    // can be returned below.
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

std::optional<std::string_view> presented_api_key(const http::Headers& headers) {
    if (const auto authorization = headers.get("authorization");
        authorization && is_plain_ascii_value(*authorization) && authorization->starts_with(kBearer)) {
        // "Bearer abc" yields "abc". "Bearer " alone yields an empty key, which still wins over
        // x-api-key.
        return authorization->substr(kBearer.size());
    }
    if (const auto header_key = headers.get("x-api-key"); header_key && is_plain_ascii_value(*header_key)) {
        return header_key;
    }
    return std::nullopt;
}

boost::asio::awaitable<std::optional<state::ApiKey>> validate_api_key(EndpointState& state, std::string_view key) {
    const std::optional<boost::asio::any_io_executor> blocking = state.engine.blocking;
    const state::ApiKeyStore::Offload offload = [blocking](std::function<void()> work) {
        return http::run_on(blocking, std::move(work));
    };
    co_return co_await state.api_keys->validate(std::string(key), offload);
}

}  // namespace drelm::acme::endpoints
