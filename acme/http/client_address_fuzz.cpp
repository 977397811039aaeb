// Feeds arbitrary forwarding headers and x-request-id values, from peers of every kind, to the
// client-key and request-id readers. Besides not crashing: the key is "unknown" exactly when
// there is no peer, a peer that is not a loopback address is always keyed by its own address, a
// key is always an address in its canonical text, and the request id is the client's when that is
// valid and a fresh UUID otherwise.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/http/client_address.hpp"
#include "acme/http/request_id.hpp"

namespace {

using namespace drelm::acme::http;
namespace ip = boost::asio::ip;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

std::optional<ip::address> peer_of(std::uint8_t choice) {
    switch (choice % 6) {
    case 0: return std::nullopt;
    case 1: return ip::make_address("127.0.0.1");
    case 2: return ip::make_address("::1");
    case 3: return ip::make_address("::ffff:127.0.0.2");
    case 4: return ip::make_address("192.0.2.7");
    default: return ip::make_address("2001:db8::7");
    }
}

// The input as three texts separated by NUL bytes.
std::string_view take_part(std::string_view& rest) {
    const auto end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view real_ip = take_part(rest);
    const std::string_view forwarded_for = take_part(rest);
    const std::string_view request_id = rest;

    Request request{.method = "POST", .target = "/new-order", .peer = peer_of(data[0])};
    if (data[0] & 0x10) request.headers.append("x-real-ip", std::string(real_ip));
    if (data[0] & 0x20) request.headers.append("X-Forwarded-For", std::string(forwarded_for));
    if (data[0] & 0x40) request.headers.append("X-Request-Id", std::string(request_id));

    const std::string key = client_ip_from_headers(request);
    if (!request.peer) {
        require(key == "unknown");
    } else {
        const auto parsed = parse_ip_address(key);
        require(parsed && parsed->to_string() == key);
        const std::string peer = client_key_of_peer(*request.peer);
        if (!parse_ip_address(peer)->is_loopback()) require(key == peer);
    }
    for (const std::string_view text : {real_ip, forwarded_for}) {
        if (const auto parsed = parse_ip_address(text)) require(parse_ip_address(parsed->to_string()) == parsed);
    }

    const std::string id = request_id_for(request);
    require(is_valid_request_id(id));
    if ((data[0] & 0x40) && is_valid_request_id(request_id)) {
        require(id == request_id);
    } else {
        require(id.size() == 36 && id[14] == '4');
    }
    return 0;
}
