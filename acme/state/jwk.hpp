#pragma once
// An ACME client's public key as a JSON Web Key (RFC 7517): the members the server uses to verify
// signatures and compute thumbprints. Other members of a received key are not kept.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "acme/state/json_record.hpp"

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

}  // namespace drelm::acme::state
