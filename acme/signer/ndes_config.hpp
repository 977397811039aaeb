#pragma once
// The configuration of the NDES signer: the "ndes" object of ca/config.json, read key by key with
// defaults for anything absent or of the wrong type, and the SCEP operation URLs built from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/secret.hpp"

namespace drelm::acme::signer {

struct NdesConfig {
    std::string url;  // base URL of the SCEP endpoint, used as written
    // Read and kept, never sent: the signer's requests are signed by its own transient key, so a
    // password in them would prove nothing about the client who made the request.
    std::optional<base::SecretString> challenge_password;
    std::optional<std::string> ca_cert_path;  // an extra TLS root (PEM) for the NDES server
    std::uint64_t max_concurrent_requests = 5;
    std::uint64_t timeout_secs = 30;
    std::uint64_t poll_interval_secs = 5;
    std::uint32_t max_poll_attempts = 60;
};

// The "ndes" object of the whole configuration, or none when the value is no object, has no
// "ndes" object, or that object's "url" is not a string. Other keys are ignored; a number is
// taken only when it is a non-negative integer (else the default), max_poll_attempts by its low
// 32 bits; "challenge_password" and "ca_cert_path" only as strings.
std::optional<NdesConfig> read_ndes_config(const nlohmann::json& whole_config);

// `url`, then "&" when it already holds a "?" (else "?"), then "operation=" and the name.
std::string ndes_operation_url(std::string_view url, std::string_view operation);

}  // namespace drelm::acme::signer
