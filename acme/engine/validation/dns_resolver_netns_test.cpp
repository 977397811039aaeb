// The validation resolver without a dns_server setting, in a network namespace of its own: the
// host's /etc/resolv.conf (a private copy here) names the server, on port 53.

#include <utility>  // before any Asio header

#include "acme/engine/validation/dns_resolver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "acme/engine/validation/testing/dns_test_support.hpp"

namespace drelm::acme::engine::validation {
namespace {

namespace asio = boost::asio;
using testing::Dnsmasq;
using AddressResult = base::Result<std::vector<asio::ip::address>, DnsError>;

asio::awaitable<AddressResult> addresses_via_system_config(std::string host) {
    auto resolver = build_dns_resolver(std::nullopt);
    if (!resolver) throw std::runtime_error(resolver.error());
    AddressResult found = co_await (*resolver)->lookup_addresses(std::move(host));
    co_return found;
}

TEST(SystemResolverConfig, AsksItsNameServersOnPort53WithoutItsSearchListOrOptions) {
    if (std::getenv("DRELM_NETNS") == nullptr) GTEST_SKIP() << "needs a network namespace of its own (run it through ctest)";
    // "host" would become host.example under the search list; ndots:5 would try that first.
    std::ofstream("/etc/resolv.conf", std::ios::trunc)
        << "search example\noptions ndots:5 timeout:1 attempts:1\nnameserver 127.0.0.1\n";
    Dnsmasq dns({.records = {{"host.example", 1, {192, 0, 2, 7}}}, .local_domains = {"example"}, .txt = {}, .port = 53});

    const auto found = testing::run_on_threads(addresses_via_system_config("host.example"));
    ASSERT_TRUE(found) << found.error().detail;
    EXPECT_EQ(*found, std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.7")});

    const auto bare = testing::run_on_threads(addresses_via_system_config("host"));
    EXPECT_FALSE(bare) << "the search list was applied";
}

}  // namespace
}  // namespace drelm::acme::engine::validation
