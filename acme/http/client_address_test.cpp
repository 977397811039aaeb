/*
 * Checks client address handling through tables of inputs and expected texts. The first test runs
 * whole requests, each a peer plus headers, through client_ip_from_headers; the second covers
 * parse_ip_address alone and ends with one direct check of client_key_of_peer.
 */
#include <utility>  // before any Asio header

#include "acme/http/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drelm::acme::http {
namespace {

namespace ip = boost::asio::ip;

// Sets the scope id by number, so the test does not depend on an interface name existing on the
// machine that runs it.
ip::address v6_with_zone(std::string_view text, unsigned long zone) {
    ip::address_v6 address = ip::make_address_v6(std::string(text));
    address.scope_id(zone);
    return address;
}

TEST(ClientAddressTest, ForwardingHeadersCountOnlyFromALoopbackPeer) {
    struct Case {
        std::optional<ip::address> peer;
        Headers headers;
        std::string key;
    };
    const auto at = [](std::string_view text) { return std::optional(ip::make_address(std::string(text))); };
    for (const Case& c : std::vector<Case>{
             // The proxy on the same host: x-real-ip first, then the right-most forwarded address.
             {at("127.0.0.1"), {{"X-Real-IP", " 203.0.113.5\t"}}, "203.0.113.5"},
             {at("127.0.0.1"), {{"x-real-ip", "203.0.113.5"}, {"x-forwarded-for", "198.51.100.1"}}, "203.0.113.5"},
             {at("127.0.0.1"), {{"x-forwarded-for", "198.51.100.1, 198.51.100.2"}}, "198.51.100.2"},
             {at("127.0.0.1"), {{"x-forwarded-for", "198.51.100.1,198.51.100.2 , unknown,"}}, "198.51.100.2"},
             {at("127.0.0.1"), {{"x-real-ip", "not an address"}, {"x-forwarded-for", "198.51.100.1"}}, "198.51.100.1"},
             {at("127.0.0.1"), {{"x-real-ip", "198.51.100.1\x01"}, {"x-forwarded-for", "198.51.100.2"}}, "198.51.100.2"},
             {at("127.0.0.1"), {{"x-forwarded-for", "198.51.100.1, \xc3\xa9"}}, "127.0.0.1"},
             {at("127.0.0.1"), {{"x-forwarded-for", "unknown"}}, "127.0.0.1"},
             {at("127.0.0.1"), {{"x-forwarded-for", ""}}, "127.0.0.1"},
             {at("127.0.0.1"), {}, "127.0.0.1"},
             {at("127.8.9.10"), {{"x-real-ip", "203.0.113.5"}}, "203.0.113.5"},
             {at("::1"), {{"x-real-ip", "2001:DB8:0:0:0:0:0:1"}}, "2001:db8::1"},
             {at("::ffff:127.0.0.1"), {{"x-real-ip", "203.0.113.5"}}, "203.0.113.5"},
             // What does not parse as a bare address is passed over.
             {at("127.0.0.1"), {{"x-real-ip", "203.0.113.5:443"}}, "127.0.0.1"},
             {at("127.0.0.1"), {{"x-real-ip", "[2001:db8::1]"}}, "127.0.0.1"},
             {at("127.0.0.1"), {{"x-real-ip", "fe80::1%eth0"}}, "127.0.0.1"},
             {at("127.0.0.1"), {{"x-real-ip", "203.0.113"}}, "127.0.0.1"},
             {at("127.0.0.1"), {{"x-real-ip", "203.0.113.256"}}, "127.0.0.1"},
             {at("127.0.0.1"), {{"x-real-ip", "0x7f.0.0.1"}}, "127.0.0.1"},
             {at("127.0.0.1"), {{"x-real-ip", "203.0.113.5 198.51.100.1"}}, "127.0.0.1"},
             // Anyone else is counted at its connection's address, whatever it claims.
             {at("192.0.2.7"), {{"x-real-ip", "203.0.113.5"}, {"x-forwarded-for", "198.51.100.1"}}, "192.0.2.7"},
             {at("10.0.0.1"), {{"x-forwarded-for", "127.0.0.1"}}, "10.0.0.1"},
             {at("::ffff:192.0.2.7"), {{"x-real-ip", "203.0.113.5"}}, "192.0.2.7"},
             {at("2001:db8:0:0::5"), {{"x-real-ip", "203.0.113.5"}}, "2001:db8::5"},
             {v6_with_zone("fe80::1", 2), {}, "fe80::1"},
             {at("::"), {{"x-real-ip", "203.0.113.5"}}, "::"},
             // No peer from the listener: one shared key.
             {std::nullopt, {{"x-real-ip", "203.0.113.5"}}, "unknown"},
         }) {
        const Request request{.method = "POST", .target = "/new-order", .headers = c.headers, .peer = c.peer};
        // Used only in the failure message, where it shows the peer before unmapping, so a mapped
        // row can be told from a plain IPv4 one.
        const std::string peer = c.peer ? c.peer->to_string() : "(none)";
        EXPECT_EQ(client_ip_from_headers(request), c.key)
            << peer << " " << (c.headers.fields().empty() ? "" : c.headers.fields().front().value);
    }
}

TEST(ClientAddressTest, ParsesOnlyBareAddressesAndRendersThemCanonically) {
    for (const auto& [text, canonical] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"192.0.2.1", "192.0.2.1"},
             {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
             {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
             {"01.2.3.4", std::nullopt},
             {"1.2.3.4 ", std::nullopt},
             {"", std::nullopt},
             {"localhost", std::nullopt},
             {"fe80::1%1", std::nullopt},
         }) {
        const auto parsed = parse_ip_address(text);
        // ASSERT rather than EXPECT, because a mismatch would let the next check dereference an
        // empty optional. It ends the test at the first such row.
        ASSERT_EQ(parsed.has_value(), canonical.has_value()) << text;
        if (parsed) {
            EXPECT_EQ(parsed->to_string(), *canonical) << text;
        }
    }
    EXPECT_EQ(client_key_of_peer(ip::make_address("::ffff:10.1.2.3")), "10.1.2.3");
}

}  // namespace
}  // namespace drelm::acme::http
