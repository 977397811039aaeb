#pragma once
// Who sent a request, as the rate limiter counts it and the admin layer logs it.
//
// Forwarding headers are believed only from a loopback peer: the reverse proxy on the same host
// that the installer sets up. From there `x-real-ip` wins, then the right-most entry of
// `x-forwarded-for` that is an address (the one the proxy itself appended). Any other peer is
// taken at its connection's address, whatever headers it sends, and no setting changes that.
// An IPv4-mapped IPv6 peer (::ffff:a.b.c.d, from a dual-stack listener) counts as its IPv4
// address.

#include <utility>  // before any Asio header

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "acme/http/http_message.hpp"

namespace drelm::acme::http {

// An IPv4 address in dotted decimal or an IPv6 address (no zone, no brackets, no port); nothing
// for any other text.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

// The address as a client key: IPv4 dotted decimal, IPv6 in its compressed lower-case form
// without a zone, an IPv4-mapped IPv6 address as its IPv4 address.
std::string client_key_of_peer(const boost::asio::ip::address& peer);

// The client key of a request: the address the forwarding headers name when the peer is a
// loopback address and they name one (trimmed, visible ASCII), else the peer's address, or
// "unknown" when the listener gave no peer.
std::string client_ip_from_headers(const Request& request);

}  // namespace drelm::acme::http
