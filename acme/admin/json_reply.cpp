/*
 * Writes JSON as one compact line and capitalises status names.
 */
#include "acme/admin/json_reply.hpp"

namespace drelm::acme::admin {

http::Response json_reply(std::uint16_t status, const nlohmann::json& body) {
    return http::Response::json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string capitalised(std::string_view status) {
    std::string out(status);
    // Only ASCII a to z changes, whatever the locale; empty text stays empty.
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

}  // namespace drelm::acme::admin
