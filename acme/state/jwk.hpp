#pragma once
// An ACME client's public key as a JSON Web Key (RFC 7517): the members the server uses to verify
// signatures and compute thumbprints. Other members of a received key are not kept.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acme/state/json_record.hpp"
#include "base/result.hpp"

namespace drelm::acme::state {

struct Jwk {
    std::string kty;
    std::optional<std::string> crv;
    std::optional<std::string> x;
    std::optional<std::string> y;
    std::optional<std::string> n;
    std::optional<std::string> e;
    bool operator==(const Jwk&) const = default;
};

// "kty" first, then "crv", "x", "y", "n", "e", each only when present.
nlohmann::ordered_json to_json(const Jwk& jwk);

// An object with a string "kty"; the other five members are optional strings (absent or null:
// not present). Other members are ignored; a repeated member is an error.
json::ReadResult<Jwk> read_jwk(const json::Node& node);
// As read_jwk, and also an array of the six values in member order (null for an absent one),
// the second form every record of an ACME request may take.
json::ReadResult<Jwk> read_request_jwk(const json::Node& node);

// The text form in which an account's key is stored (the database's `jwk` column): the compact
// object of `to_json`, or "null" for an account without a key. Fails only with the JSON writer's
// text, which keys read from JSON never cause.
base::Result<std::string, std::string> jwk_to_json_text(const std::optional<Jwk>& jwk);
// Reads that text form back: one object as `read_jwk` takes it, followed by nothing but JSON
// white space. The error is the reader's description, naming the member and the position.
base::Result<Jwk, std::string> parse_jwk_json(std::string_view text);

}  // namespace drelm::acme::state
