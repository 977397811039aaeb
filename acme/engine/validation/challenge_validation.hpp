#pragma once
// Proving one challenge: the key authorization is formed from the challenge's token and the
// account key's thumbprint, and the method of the challenge's type judges it (HTTP-01 fetches it
// from the identifier, TLS-ALPN-01 finds its digest in the identifier's TLS certificate, DNS-01
// in a TXT record). The answer is a plain yes or no; why a check failed goes to the log.

#include <utility>  // before any Asio header

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/challenge.hpp"
#include "acme/engine/validation_hooks.hpp"

namespace drelm::acme::engine::validation {

// True when the challenge is proven for the identifier value. `dns_servers` is the configured
// `dns_server` setting: HTTP-01 and DNS-01 resolve through it (absent: the system's name
// servers); TLS-ALPN-01 connects through the system resolver.
boost::asio::awaitable<bool> validate_challenge(Challenge challenge, std::string account_thumbprint,
                                                std::string identifier_value, std::optional<std::string> dns_servers);

// The engine's challenge hook backed by the real validations.
ChallengeValidator make_challenge_validator();

}  // namespace drelm::acme::engine::validation
