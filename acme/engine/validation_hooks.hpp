#pragma once
// The two network checks the protocol engine hands off: proving one challenge, and the CAA
// records of one name. The server installs the real resolver-backed checks at start-up; tests
// install checks that answer as they are told. Neither is called with a lock held.

#include <utility>  // before any Asio header

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/challenge.hpp"

namespace drelm::acme::engine {

// The outcome of the CAA check for one name: issuance allowed, refused by a record (the detail
// says which), or not decidable because the lookup failed (the detail says why). A lookup that
// fails refuses issuance just as a record does.
struct CaaVerdict {
    enum class Outcome : std::uint8_t { Allowed, Denied, DnsError };
    Outcome outcome = Outcome::Allowed;
    std::string detail;

    static CaaVerdict allowed() { return {Outcome::Allowed, {}}; }
    static CaaVerdict denied(std::string detail) { return {Outcome::Denied, std::move(detail)}; }
    static CaaVerdict dns_error(std::string detail) { return {Outcome::DnsError, std::move(detail)}; }
    bool operator==(const CaaVerdict&) const = default;
};

// True when the challenge is proven for the identifier value, with the key authorization made
// from the challenge's token and the account's key thumbprint. `dns_server` is the configured
// resolver, when there is one. Every failure (DNS, network, mismatch) is false.
using ChallengeValidator = std::function<boost::asio::awaitable<bool>(
    Challenge challenge, std::string account_thumbprint, std::string identifier_value,
    std::optional<std::string> dns_server)>;

// The CAA verdict for one DNS identifier value (a wildcard "*." included), for the configured
// issuer identities, the account URI of the requesting account (the request's `kid`) and the
// challenge type that proved the identifier ("http-01", "dns-01", "tls-alpn-01"), when known.
using CaaChecker = std::function<boost::asio::awaitable<CaaVerdict>(
    std::string domain, std::vector<std::string> caa_identities, std::string account_uri,
    std::optional<std::string> validation_method, std::optional<std::string> dns_server)>;

}  // namespace drelm::acme::engine
