/*
 * Works out the text under which a request's sender is counted. client_ip_from_headers reduces the
 * peer to its plain form, asks forwarded_address for a better answer only if that form is
 * loopback, and otherwise renders the peer itself.
 */
#include "acme/http/client_address.hpp"

#include "acme/http/header_text.hpp"

namespace drelm::acme::http {

namespace {

namespace ip = boost::asio::ip;

// The address as the limiter keys it: unmapped, without a zone.
ip::address plain(const ip::address& address) {
    if (address.is_v4()) return address;
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
    // Rebuilding the address from its 16 bytes drops the scope id, so fe80::1 with zone 2 renders
    // as "fe80::1".
    return ip::address_v6(v6.to_bytes());
}

std::optional<ip::address> forwarded_address(const Headers& headers) {
    if (const auto real_ip = visible_header(headers, "x-real-ip")) {
        if (auto address = parse_ip_address(trim_blanks(*real_ip))) return address;
    }
    const auto forwarded_for = visible_header(headers, "x-forwarded-for");
    if (!forwarded_for) return std::nullopt;
    std::string_view rest = *forwarded_for;
    while (true) {
        const auto comma = rest.rfind(',');
        const std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
        if (auto address = parse_ip_address(trim_blanks(entry))) return address;
        if (comma == std::string_view::npos) return std::nullopt;
        rest = rest.substr(0, comma);
    }
}

}  // namespace

std::optional<ip::address> parse_ip_address(std::string_view text) {
    // A zone ("fe80::1%eth0") names an interface of the sender's host, not a client.
    if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code error;
    const ip::address address = ip::make_address(std::string(text), error);
    if (error) return std::nullopt;
    return address;
}

std::string client_key_of_peer(const ip::address& peer) { return plain(peer).to_string(); }

std::string client_ip_from_headers(const Request& request) {
    if (!request.peer) return "unknown";
    const ip::address peer = plain(*request.peer);
    if (peer.is_loopback()) {
        if (const auto forwarded = forwarded_address(request.headers)) return forwarded->to_string();
    }
    return peer.to_string();
}

}  // namespace drelm::acme::http
