/*
 * Checks the port lookup on a fixed listing laid out like that of ss, so the result does not
 * depend on what listens on the machine running the tests.
 */
#include "acme/cli/status_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drelm::acme::cli {
namespace {

TEST(PortIsListening, MatchesTheLocalPortExactly) {
    // The rows cover the forms of a local address: plain IPv4, one with an interface name,
    // bracketed IPv6 and the wildcard.
    const std::string ss =
        "LISTEN 0      4096         0.0.0.0:8080      0.0.0.0:*          \n"
        "LISTEN 0      4096   127.0.0.53%lo:53        0.0.0.0:*          \n"
        "LISTEN 0      511             [::]:4430         [::]:*          \n"
        "LISTEN 0      128                *:22              *:*          \n";
    struct Case {
        std::uint64_t port;
        bool listening;
    };
    const std::vector<Case> cases = {
        {8080, true}, {53, true}, {4430, true}, {22, true},
        {80, false},   // a prefix of 8080
        {443, false},  // a prefix of 4430
        {0, false},    // the peer's "*" is no port
        {5, false},
    };
    for (const Case& c : cases) EXPECT_EQ(port_is_listening(ss, c.port), c.listening) << c.port;
    EXPECT_FALSE(port_is_listening("", 8080));
    EXPECT_FALSE(port_is_listening("garbage\n", 8080));
}

}  // namespace
}  // namespace drelm::acme::cli
