#include "acme/endpoints/acme_reply.hpp"

namespace drelm::acme::endpoints {

http::Response acme_error_response(const engine::AcmeError& error, std::string nonce) {
    // An error may quote what a request held (a path's id): bytes that are not UTF-8 are
    // written as U+FFFD, so that the problem reply can always be made.
    http::Response reply{error.http_status(), {},
                         engine::problem_document(error).dump(-1, ' ', false,
                                                              nlohmann::ordered_json::error_handler_t::replace)};
    reply.headers.set("content-type", "application/problem+json");
    reply.headers.set("Replay-Nonce", std::move(nonce));
    return reply;
}

http::Response json_reply(std::uint16_t status, std::string body, std::vector<http::HeaderField> headers) {
    http::Response reply = http::Response::json(status, std::move(body));
    for (auto& field : headers) reply.headers.set(field.name, std::move(field.value));
    return reply;
}

}  // namespace drelm::acme::endpoints
