/*
 * Checks an ACME POST before a handler does its own work, and builds the refusals.
 * accept_account_request runs the media type check first and the engine's authentication second,
 * and returns either the authenticated request or a finished error reply. The caller issues the
 * nonce and passes it in; the refusals made there carry it, while the 405 reply does not.
 */
#include "acme/endpoints/acme_post.hpp"

#include <nlohmann/json.hpp>

#include "acme/endpoints/acme_reply.hpp"
#include "acme/engine/acme_error.hpp"

namespace drelm::acme::endpoints {
namespace {

constexpr std::string_view kJoseJson = "application/jose+json";

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, so the result does not depend on the locale and bytes above 127
        // compare as they are.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The media type of a Content-Type value: the text before any ";", white space around it cut.
std::string_view media_type(std::string_view value) {
    // Without a ";" find gives npos, and substr then keeps the whole value.
    value = value.substr(0, value.find(';'));
    const auto first = value.find_first_not_of(" \t");
    // A blank value gives an empty view, which can never equal the expected type.
    if (first == std::string_view::npos) return {};
    const auto last = value.find_last_not_of(" \t");
    return value.substr(first, last - first + 1);
}

http::Response malformed_problem(std::uint16_t status, std::string_view detail) {
    nlohmann::ordered_json problem;
    problem["type"] = std::string(engine::kProblemTypePrefix) + "malformed";
    problem["detail"] = detail;
    problem["status"] = status;
    return http::Response::with_body(status, "application/problem+json", problem.dump());
}

}  // namespace

std::optional<http::Response> refuse_unsupported_media_type(const http::Request& request, const std::string& nonce) {
    const auto content_type = request.headers.get("content-type");
    // A missing header is refused like a wrong one. " Application/JOSE+JSON; charset=utf-8"
    // passes: the parameter and the space are cut, and case is ignored.
    if (content_type && ascii_iequals(media_type(*content_type), kJoseJson)) return std::nullopt;
    http::Response reply = malformed_problem(415, "Content-Type must be application/jose+json");
    reply.headers.set("Replay-Nonce", nonce);
    return reply;
}

boost::asio::awaitable<http::Response> acme_method_not_allowed(EndpointState&, const http::Request&) {
    http::Response reply = malformed_problem(405, "Method not allowed");
    reply.headers.set("Allow", "POST");
    co_return reply;
}

boost::asio::awaitable<engine::AcmeResult<engine::AuthenticatedRequest>> authenticate_account_request(
    EndpointState& state, const http::Request& request) {
    co_return co_await engine::authenticate_kid_request(state.engine, base::as_bytes(request.body), request.target);
}

// The parameters are references held across a suspension, so the caller must keep the state,
// request and nonce alive until the awaitable has finished.
boost::asio::awaitable<base::Result<engine::AuthenticatedRequest, http::Response>> accept_account_request(
    EndpointState& state, const http::Request& request, const std::string& nonce) {
    // Returning here means that a request of the wrong media type never reaches the engine.
    if (auto refused = refuse_unsupported_media_type(request, nonce)) co_return base::Err(std::move(*refused));
    auto front = co_await authenticate_account_request(state, request);
    if (!front) co_return base::Err(acme_error_response(front.error(), nonce));
    co_return std::move(front).value();
}

}  // namespace drelm::acme::endpoints
