#include "acme/state/jwk.hpp"

namespace drelm::acme::state {

nlohmann::ordered_json to_json(const Jwk& jwk) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["kty"] = jwk.kty;
    const auto put = [&](const char* name, const std::optional<std::string>& value) {
        if (value) out[name] = *value;
    };
    put("crv", jwk.crv);
    put("x", jwk.x);
    put("y", jwk.y);
    put("n", jwk.n);
    put("e", jwk.e);
    return out;
}

namespace {

json::ReadResult<Jwk> read_jwk_shaped(const json::Node& node, bool accept_sequence) {
    Jwk out;
    const json::Field fields[] = {
        json::required("kty", out.kty, json::read_string), json::optional("crv", out.crv, json::read_string),
        json::optional("x", out.x, json::read_string),     json::optional("y", out.y, json::read_string),
        json::optional("n", out.n, json::read_string),     json::optional("e", out.e, json::read_string),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"Jwk", accept_sequence}, fields));
    return out;
}

}  // namespace

json::ReadResult<Jwk> read_jwk(const json::Node& node) { return read_jwk_shaped(node, false); }
json::ReadResult<Jwk> read_request_jwk(const json::Node& node) { return read_jwk_shaped(node, true); }

base::Result<std::string, std::string> jwk_to_json_text(const std::optional<Jwk>& jwk) {
    if (!jwk) return std::string("null");
    try {
        return to_json(*jwk).dump();
    } catch (const nlohmann::json::exception& e) {
        return base::Err(std::string(e.what()));
    }
}

base::Result<Jwk, std::string> parse_jwk_json(std::string_view text) {
    return json::read_document<Jwk>(text, read_jwk);
}

}  // namespace drelm::acme::state
