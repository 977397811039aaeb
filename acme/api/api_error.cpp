/*
 * Maps a status to its error name and wraps it with the detail in a problem document;
 * scope_refusal reuses that for its 403.
 */
#include "acme/api/api_error.hpp"

#include <fmt/format.h>

namespace drelm::acme::api {
namespace {

std::string_view error_name(std::uint16_t status) {
    switch (status) {
        case 400: return "malformed";
        case 401: return "unauthorized";
        case 403: return "forbidden";
        case 404: return "notFound";
        case 409: return "conflict";
        default: return "serverInternal";
    }
}

}  // namespace

std::string compact_json(const nlohmann::ordered_json& value) {
    // An indent of -1 keeps the text on one line. The replace handler matters because dump()
    // throws by default on invalid UTF-8, and details can quote client input.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

http::Response api_error(std::uint16_t status, std::string_view detail) {
    // ordered_json keeps insertion order, so the order of these assignments is the order on the
    // wire; plain json would sort the members.
    nlohmann::ordered_json problem;
    problem["type"] = fmt::format("urn:ietf:params:acme:error:{}", error_name(status));
    problem["detail"] = detail;
    problem["status"] = status;
    return http::Response::with_body(status, "application/problem+json; charset=utf-8", compact_json(problem));
}

std::optional<http::Response> scope_refusal(const state::ApiKey& key, state::ApiKeyScope required) {
    if (state::scope_meets(key.scope, required)) return std::nullopt;
    return api_error(403, fmt::format("Insufficient scope: this operation requires '{}' but key has '{}'.",
                                      state::to_string(required), state::to_string(key.scope)));
}

}  // namespace drelm::acme::api
