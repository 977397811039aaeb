#pragma once
// TLS-ALPN-01 validation (RFC 8737, RFC 8738 for IP identifiers): a TLS handshake with port 443
// of the identifier that offers only the application protocol "acme-tls/1", in which the peer
// must present the certificate `AcmeTlsAlpnVerifier` accepts for the key authorization and must
// negotiate "acme-tls/1".
//
// The host is resolved by the system resolver (not the validation resolver), its addresses tried
// in order. The server name sent is the DNS identifier itself, or for an IP identifier its
// reverse-mapping name ("4.3.2.1.in-addr.arpa", "...ip6.arpa"), as RFC 8738 section 6 asks.
// Everything (TLS context, verifier, connection) is made for one validation and dropped at its
// end. The answer is only yes or no; the reasons go to `drelm_acme::server::processing`, field
// `message` only:
//   INFO  "TLS-ALPN-01 validation: connecting to {}:443"
//   DEBUG "Expected acmeIdentifier hash: {}"                  lower-case hex of the digest
//   WARN  "TLS-ALPN-01 validation failed: connection error to {}: {}"   target, reason
//   WARN  "TLS-ALPN-01 validation failed: invalid domain name {}: {}"
//   WARN  "TLS-ALPN-01 validation failed: TLS handshake error: {}"
//   ERROR "TLS-ALPN-01 validation failed: TLS client set-up error: {}"
//   INFO  "TLS-ALPN-01 validation succeeded for {}"
// plus the verifier's own events, which come before the handshake error they cause. An IPv6
// target is written in brackets ("[2001:db8::1]:443").

#include <utility>  // before any Asio header

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/challenge.hpp"

namespace drelm::acme::engine::validation {

// How long each stage may take, so that a peer that accepts and never answers, or an address
// that drops the connection attempt, cannot hold the challenge request for long.
struct TlsAlpnTimeLimits {
    // Name resolution and every connection attempt together.
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    // The TLS handshake, from the ClientHello to the peer's Finished.
    std::chrono::milliseconds handshake{std::chrono::seconds(10)};
};

// True when the peer at port 443 of `domain` (a DNS name in the engine's form, or an IP address)
// proves `key_authorization`. Never fails otherwise than with false. Runs on the caller's
// executor without blocking its threads; the system resolver's getaddrinfo runs on Asio's own
// resolver thread. The arguments are taken by value: the coroutine may outlive the caller's
// expressions.
boost::asio::awaitable<bool> validate_tls_alpn01(Challenge challenge, std::string key_authorization,
                                                 std::string domain, TlsAlpnTimeLimits limits = {});

}  // namespace drelm::acme::engine::validation
