#pragma once
// HTTP-01 validation (RFC 8555 section 8.3, RFC 8738 for IP identifiers): the identifier proves
// control by serving the key authorization at "/.well-known/acme-challenge/{token}" over plain
// HTTP on port 80.
//
// The identifier is looked up once through the validation resolver, and the fetch connects to
// exactly the addresses that lookup gave (in order), never to what the system resolver or the
// hosts file say. Redirects are followed here, at most 3, each target looked up the same way, and
// only to http or https URLs on port 80 or 443. One 10-second deadline covers the connection,
// every redirect, the headers and the body; the body is read up to 64 KiB, and a longer one
// fails as unreadable. No proxy is used, whatever the environment says.
//
// The findings go to the log (target `drelm_acme::server::processing`); the caller learns only
// whether the challenge is proven.

#include <utility>  // before any Asio header

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/challenge.hpp"

namespace drelm::acme::engine::validation {

// The largest response body read; a longer one fails the validation as unreadable.
inline constexpr std::size_t kHttp01MaxBodyBytes = 64 * 1024;

// True when the trimmed body at the challenge URL of `domain` (a DNS name, or the text of an
// IPv4 or IPv6 address) equals the key authorization. `dns_servers` is the `dns_server`
// setting, absent for the system's resolver configuration. Never fails otherwise than by false.
// Only the challenge's token is read, when the awaitable is first resumed: co_await it at once.
boost::asio::awaitable<bool> validate_http01(const Challenge& challenge, std::string key_authorization,
                                             std::string domain, std::optional<std::string> dns_servers);

}  // namespace drelm::acme::engine::validation
