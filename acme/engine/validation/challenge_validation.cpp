/*
 * Forms the key authorization once, hands it to the coroutine for the challenge's type and passes
 * that verdict back unchanged. The callable made at the end runs the same dispatch.
 */
#include "acme/engine/validation/challenge_validation.hpp"

#include "acme/engine/validation/dns01.hpp"
#include "acme/engine/validation/http01.hpp"
#include "acme/engine/validation/tls_alpn01.hpp"

namespace drelm::acme::engine::validation {

boost::asio::awaitable<bool> validate_challenge(Challenge challenge, std::string account_thumbprint,
                                                std::string identifier_value, std::optional<std::string> dns_servers) {
    // Formed before the switch, since the TLS-ALPN-01 branch moves the challenge away, token
    // included.
    std::string authorization = key_authorization(challenge.token, account_thumbprint);
    switch (challenge.type) {
    case ChallengeType::Http01:
        co_return co_await validate_http01(challenge, std::move(authorization), std::move(identifier_value),
                                           std::move(dns_servers));
    case ChallengeType::TlsAlpn01:
        co_return co_await validate_tls_alpn01(std::move(challenge), std::move(authorization), std::move(identifier_value));
    case ChallengeType::Dns01:
        co_return co_await validate_dns01(std::move(authorization), std::move(identifier_value), std::move(dns_servers));
    }
    // Reached only when the type is none of the three values above; such a challenge counts as
    // unproven.
    co_return false;
}

ChallengeValidator make_challenge_validator() {
    // The lambda captures nothing and takes its arguments by value, so a running coroutine does
    // not depend on the callable that started it.
    return [](Challenge challenge, std::string account_thumbprint, std::string identifier_value,
              std::optional<std::string> dns_servers) -> boost::asio::awaitable<bool> {
        co_return co_await validate_challenge(std::move(challenge), std::move(account_thumbprint),
                                              std::move(identifier_value), std::move(dns_servers));
    };
}

}  // namespace drelm::acme::engine::validation
