/*
 * Exercises DNS lookups end to end against local test servers, along with the parsing of the
 * server setting and of the system configuration. Most lookup tests start a server object, give it
 * records and pass its dns_server() text to lookup_txt or lookup_addresses, which build a resolver
 * for that one call and return a plain result. The server object has to stay in scope until the
 * lookup has returned. Error details are mostly compared as whole strings, so a changed wording in
 * the resolver breaks these tests. The lifetime tests at the end share one resolver among several
 * coroutines on an io_context of their own and drop it while that context runs.
 */
#include <utility>  // before any Asio header

#include "acme/engine/validation/dns_resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "acme/engine/validation/testing/challenge_test_server.hpp"
#include "acme/engine/validation/testing/dns_test_support.hpp"

namespace drelm::acme::engine::validation {
namespace {

namespace asio = boost::asio;
using testing::ChallengeTestServer;
using testing::Dnsmasq;
using testing::run_on_threads;
using testing::SilentDnsServer;
using Kind = DnsError::Kind;

// Writes an expected server briefly; make_address throws on a malformed address, so a typing error
// in a table shows up as an exception and not as a wrong comparison.
NameServer server(std::string_view address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

// Turns a build error into an exception, so a lookup test with a bad setting stops with the
// resolver's own message and does not read a value that is not there.
std::shared_ptr<DnsResolver> resolver_for(const std::string& dns_server) {
    auto resolver = build_dns_resolver(dns_server);
    if (!resolver) throw std::runtime_error(resolver.error());
    return std::move(resolver).value();
}

using TxtResult = base::Result<std::vector<DnsRecord>, DnsError>;
using AddressResult = base::Result<std::vector<asio::ip::address>, DnsError>;

// One lookup through a resolver of its own, built and dropped inside the io_context that runs it
// (on several threads), as a validation uses it.
asio::awaitable<TxtResult> txt_via(std::string dns_server, std::string name) {
    // The strings arrive by value and the resolver is a local, so all three live in the coroutine
    // frame and last across the suspension below, whatever happens to the caller's temporaries.
    auto resolver = resolver_for(dns_server);
    TxtResult found = co_await resolver->lookup_txt(std::move(name));
    co_return found;
}
asio::awaitable<AddressResult> addresses_via(std::string dns_server, std::string host) {
    auto resolver = resolver_for(dns_server);
    AddressResult found = co_await resolver->lookup_addresses(std::move(host));
    co_return found;
}
// Hides the coroutine behind an ordinary call, so that a test can use ASSERT macros, which need a
// function returning void, on the finished result.
TxtResult lookup_txt(const std::string& dns_server, const std::string& name) {
    return run_on_threads(txt_via(dns_server, name));
}
AddressResult lookup_addresses(const std::string& dns_server, const std::string& host) {
    return run_on_threads(addresses_via(dns_server, host));
}

// ---- the dns_server setting ----

TEST(DnsServerSetting, ReadsSocketAddressesInOrder) {
    const struct {
        std::string text;
        std::vector<NameServer> servers;
    } cases[] = {
        {"192.0.2.1:53", {server("192.0.2.1", 53)}},
        {"192.0.2.1:53, 192.0.2.2:5353", {server("192.0.2.1", 53), server("192.0.2.2", 5353)}},
        {" \t192.0.2.1:53\t ,192.0.2.2:53 ", {server("192.0.2.1", 53), server("192.0.2.2", 53)}},
        {"[2001:db8::53]:53", {server("2001:db8::53", 53)}},
        {"[::1]:5300,127.0.0.1:0", {server("::1", 5300), server("127.0.0.1", 0)}},
        {"\u00a0192.0.2.1:65535\u2003", {server("192.0.2.1", 65535)}},  // Unicode white space trimmed
    };
    for (const auto& c : cases) {
        const auto parsed = parse_dns_servers(c.text);
        // Has to be an ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.servers) << c.text;
    }
}

TEST(DnsServerSetting, TheFirstPieceThatIsNoSocketAddressRefusesTheWholeSetting) {
    const struct {
        std::string text;
        std::string piece;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},  // no port
        {"localhost:5353", "localhost:5353"},
        {"dns.example:53", "dns.example:53"},
        {"192.0.2.1:53,", ""},  // the empty piece after a trailing comma
        {"192.0.2.1:53,,192.0.2.2:53", ""},
        {"", ""},
        {"192.0.2.1:53, 2001:db8::53:53 ,192.0.2.3", "2001:db8::53:53"},  // IPv6 without brackets
        {"[2001:db8::53]", "[2001:db8::53]"},
        {"[2001:db8::53]:", "[2001:db8::53]:"},
        {"[192.0.2.1]:53", "[192.0.2.1]:53"},
        {"192.0.2.1:65536", "192.0.2.1:65536"},
        {"192.0.2.1:-1", "192.0.2.1:-1"},
        {"192.0.2.1:5 3", "192.0.2.1:5 3"},
        {"192.0.2:53", "192.0.2:53"},
        {"192.0.2.1:53 192.0.2.2:53", "192.0.2.1:53 192.0.2.2:53"},  // spaces do not separate
    };
    for (const auto& c : cases) {
        const auto parsed = parse_dns_servers(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), "Invalid DNS server address '" + c.piece + "': invalid socket address syntax")
            << c.text;
        // Building from the same text has to fail with the parser's message unchanged, so a user
        // sees one wording whichever function met the bad setting.
        const auto built = build_dns_resolver(c.text);
        ASSERT_FALSE(built) << c.text;
        EXPECT_EQ(built.error(), parsed.error());
    }
}

// ---- the system configuration ----

class SystemConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep test processes running in parallel, and
        // the tests of this fixture, out of each other's directories.
        dir_ = std::filesystem::temp_directory_path() /
               ("dns-resolver-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // GoogleTest calls this after a failed ASSERT in the test body too, so the directory does not
    // stay behind.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The stream is a temporary that is flushed and closed at the end of its statement, so the
    // text is on disk before the path is handed to the reader.
    std::string write(const std::string& text) {
        const std::filesystem::path path = dir_ / "resolv.conf";
        std::ofstream(path) << text;
        return path.string();
    }

    std::filesystem::path dir_;
};

TEST_F(SystemConfig, TakesOnlyTheNameServerLinesOnPort53) {
    // Besides the plain entries, the text holds a line with leading blanks, a tab and a trailing
    // comment, an address with a zone, a bad address and a commented-out entry. The last line has
    // no line end and must still count. The search, domain and options lines must add no server.
    const std::string path = write(
        "# a comment\n"
        "search corp.example example\n"
        "domain corp.example\n"
        "options ndots:5 timeout:30 attempts:5 rotate\n"
        "nameserver 192.0.2.53\n"
        "  nameserver\t2001:db8::53   # trailing comment\n"
        "nameserver fe80::1%eth0\n"
        "nameserver not-an-address\n"
        "; nameserver 192.0.2.99\n"
        "nameserver 192.0.2.54");
    const auto servers = read_system_name_servers(path);
    ASSERT_TRUE(servers) << servers.error();
    // The bad address is skipped without failing the read, and fe80::1%eth0 comes out without its
    // zone. Five active nameserver lines thus give four servers, in file order.
    EXPECT_EQ(*servers, (std::vector<NameServer>{server("192.0.2.53", 53), server("2001:db8::53", 53),
                                                 server("fe80::1", 53), server("192.0.2.54", 53)}));
}

TEST_F(SystemConfig, AFileThatCannotBeReadIsTheBuildError) {
    const std::string missing = (dir_ / "missing.conf").string();
    const auto built = build_dns_resolver(std::nullopt, missing);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "Failed to read system DNS config: " + missing + ": No such file or directory");
    // A directory does exist, so this covers a failure other than a missing file; the text after
    // the path is again the system's own message.
    const auto directory = build_dns_resolver(std::nullopt, dir_.string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "Failed to read system DNS config: " + dir_.string() + ": Is a directory");
}

// ---- addresses ----

TEST(DnsAddresses, AnAddressTextIsItsOwnAnswerWithoutAQuery) {
    SilentDnsServer silent;  // a query would take seconds
    for (const std::string text : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"}) {
        const auto found = lookup_addresses(silent.dns_server(), text);
        ASSERT_TRUE(found) << text;
        EXPECT_EQ(*found, std::vector<asio::ip::address>{asio::ip::make_address(text)});
    }
}

TEST(DnsAddresses, LooksUpAAndAaaaIPv4First) {
    ChallengeTestServer dns;
    dns.add_a("both.example", {"192.0.2.1", "192.0.2.2"});
    dns.add_aaaa("both.example", {"2001:db8::1"});
    dns.add_aaaa("v6.example", {"2001:db8::6"});
    dns.set_cname("alias.example", "both.example");
    dns.set_servfail("broken.example");
    const auto ips = [](std::vector<std::string> texts) {
        std::vector<asio::ip::address> out;
        for (const auto& text : texts) out.push_back(asio::ip::make_address(text));
        return out;
    };
    // The order within an answer matters as well: the A records come first in the order they were
    // added, then the AAAA records. The alias has to give exactly the addresses of its target,
    // with no trace of the CNAME.
    const struct {
        std::string host;
        std::vector<asio::ip::address> addresses;
    } cases[] = {
        {"both.example", ips({"192.0.2.1", "192.0.2.2", "2001:db8::1"})},
        {"v6.example", ips({"127.0.0.1", "2001:db8::6"})},  // A from the server's default
        {"alias.example", ips({"192.0.2.1", "192.0.2.2", "2001:db8::1"})},
        {"other.example", ips({"127.0.0.1", "::1"})},
    };
    for (const auto& c : cases) {
        const auto found = lookup_addresses(dns.dns_server(), c.host);
        ASSERT_TRUE(found) << c.host << ": " << found.error().detail;
        EXPECT_EQ(*found, c.addresses) << c.host;
    }
    // A server failure has to surface as an error and not as an empty list. Its text names the A
    // query alone, unlike the NXDOMAIN text for a host, which says A/AAAA.
    const auto broken = lookup_addresses(dns.dns_server(), "broken.example");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, Kind::ServerFailure);
    EXPECT_EQ(broken.error().detail, "A lookup for broken.example failed: server failure (SERVFAIL)");
}

TEST(DnsAddresses, NegativeAnswersAndBadNames) {
    // Negative answers need this server, since the other one fills in default addresses for
    // unknown names. The name with only a TXT record exists without addresses, which separates
    // NoRecords from NoSuchName.
    Dnsmasq dns({.records = {}, .local_domains = {"example"}, .txt = {{"txt-only.example", {"x"}}}});
    // The bad names cover an empty label, an empty name, a space, and a label of 64 letters, one
    // more than the 63 octets DNS allows in a label. Their details quote the name, so that an
    // empty or blank one stays visible.
    const struct {
        std::string host;
        Kind kind;
        std::string detail;
    } cases[] = {
        {"missing.example", Kind::NoSuchName, "no such name missing.example (NXDOMAIN, A/AAAA lookup)"},
        {"txt-only.example", Kind::NoRecords, "no A or AAAA records for txt-only.example"},
        {"a..example", Kind::InvalidName, "address lookup for 'a..example': not a valid DNS name"},
        {"", Kind::InvalidName, "address lookup for '': not a valid DNS name"},
        {"a b.example", Kind::InvalidName, "address lookup for 'a b.example': not a valid DNS name"},
        {std::string(64, 'a') + ".example", Kind::InvalidName,
         "address lookup for '" + std::string(64, 'a') + ".example': not a valid DNS name"},
    };
    for (const auto& c : cases) {
        const auto found = lookup_addresses(dns.dns_server(), c.host);
        ASSERT_FALSE(found) << c.host;
        EXPECT_EQ(found.error().kind, c.kind) << c.host;
        EXPECT_EQ(found.error().detail, c.detail);
    }
}

// ---- TXT ----

std::vector<std::string> strings_of(const std::vector<DnsRecord>& records) {
    // Flattens records to one string each for short comparisons. A TXT record (type 16) becomes
    // its strings joined by "|"; another type becomes its number and its text, so a CNAME to
    // one.example reads "5 one.example.".
    std::vector<std::string> out;
    for (const DnsRecord& record : records) {
        if (record.type != 16) {
            out.push_back(std::to_string(record.type) + " " + record.presentation);
            continue;
        }
        std::string joined;
        // The bar goes in once something has been joined: "abc", "", "def" gives "abc||def".
        for (const std::string& s : record.txt_strings) joined += (joined.empty() ? "" : "|") + s;
        out.push_back(joined);
    }
    return out;
}

TEST(DnsTxt, EveryRecordOfTheAnswerInAnswerOrderAliasesIncluded) {
    ChallengeTestServer dns;
    dns.set_txt("one.example", "first");
    // Repeated calls for one name add records and do not replace the earlier one, as the expected
    // list of three shows.
    dns.set_txt("many.example", "a");
    dns.set_txt("many.example", "b");
    dns.set_txt("many.example", "c");
    dns.set_cname("alias.example", "one.example");

    const auto one = lookup_txt(dns.dns_server(), "one.example");
    ASSERT_TRUE(one) << one.error().detail;
    EXPECT_EQ(strings_of(*one), std::vector<std::string>{"first"});
    EXPECT_EQ(one->front().name, "one.example");

    const auto many = lookup_txt(dns.dns_server(), "many.example");
    ASSERT_TRUE(many);
    EXPECT_EQ(strings_of(*many), (std::vector<std::string>{"a", "b", "c"}));

    // The answer holds the CNAME, owned by the alias, and then the TXT record, owned by the
    // target. The owner names checked below therefore differ between the first and the last
    // record.
    const auto alias = lookup_txt(dns.dns_server(), "alias.example");
    ASSERT_TRUE(alias) << alias.error().detail;
    EXPECT_EQ(strings_of(*alias), (std::vector<std::string>{"5 one.example.", "first"}));
    EXPECT_EQ(alias->front().name, "alias.example");
    EXPECT_EQ(alias->back().name, "one.example");
}

TEST(DnsTxt, CharacterStringsStayApartAsReceived) {
    // The empty string in the middle must survive. A DNS character string has a one-byte length
    // and holds at most 255 bytes, so the text of 300 travels as 255 + 45 and has to come back as
    // those two strings, not joined.
    Dnsmasq dns({.records = {},
                 .local_domains = {"example"},
                 .txt = {{"split.example", {"abc", "", "def"}}, {"long.example", {std::string(300, 'x')}}}});
    const auto split = lookup_txt(dns.dns_server(), "split.example");
    ASSERT_TRUE(split) << split.error().detail;
    ASSERT_EQ(split->size(), 1u);
    EXPECT_EQ(split->front().txt_strings, (std::vector<std::string>{"abc", "", "def"}));
    const auto long_text = lookup_txt(dns.dns_server(), "long.example");
    ASSERT_TRUE(long_text) << long_text.error().detail;
    ASSERT_EQ(long_text->size(), 1u);
    EXPECT_EQ(long_text->front().txt_strings, (std::vector<std::string>{std::string(255, 'x'), std::string(45, 'x')}));
}

// An answer too long for a datagram comes again over TCP.
TEST(DnsTxt, ATruncatedAnswerIsFetchedOverTcp) {
    ChallengeTestServer dns;
    std::vector<std::string> expected;
    // Each value has 43 characters, "00-" and forty letters for the first, so the text alone is 60
    // × 43 = 2580 bytes. The running number makes the values distinct, so a lost or reordered
    // record shows in the comparison.
    for (int i = 0; i < 60; ++i) {
        expected.push_back(fmt::format("{:02}-{}", i, std::string(40, 'v')));
        dns.set_txt("big.example", expected.back());
    }
    const auto found = lookup_txt(dns.dns_server(), "big.example");
    ASSERT_TRUE(found) << found.error().detail;
    EXPECT_EQ(strings_of(*found), expected);
}

TEST(DnsTxt, FailuresNameTheNameAndType) {
    // Two servers are needed: this one answers an unknown TXT name with an empty answer, giving
    // NoRecords, while the one below denies the name itself with NXDOMAIN.
    ChallengeTestServer dns;
    dns.set_servfail("broken.example");
    Dnsmasq nx({.records = {}, .local_domains = {"example"}, .txt = {}});
    const std::string resolver = dns.dns_server();
    const std::string nx_resolver = nx.dns_server();
    // The C++ text "a\\065.example" is a\065.example. In DNS presentation form \065 would mean the
    // byte 65, the letter A; the name must be refused and not decoded into another one.
    const struct {
        std::string dns_server;
        std::string name;
        Kind kind;
        std::string detail;
    } cases[] = {
        {resolver, "empty.example", Kind::NoRecords, "no TXT records for empty.example"},
        {resolver, "broken.example", Kind::ServerFailure, "TXT lookup for broken.example failed: server failure (SERVFAIL)"},
        {nx_resolver, "missing.example", Kind::NoSuchName, "no such name missing.example (NXDOMAIN, TXT lookup)"},
        {resolver, "_acme-challenge..example", Kind::InvalidName,
         "TXT lookup for '_acme-challenge..example': not a valid DNS name"},
        {resolver, "a\\065.example", Kind::InvalidName, "TXT lookup for 'a\\065.example': not a valid DNS name"},
    };
    for (const auto& c : cases) {
        const auto found = lookup_txt(c.dns_server, c.name);
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error().kind, c.kind) << c.name;
        EXPECT_EQ(found.error().detail, c.detail);
    }
}

TEST(DnsServers, AServerThatRefusesPassesTheQueryToTheNext) {
    ChallengeTestServer dns;
    dns.set_txt("one.example", "first");
    // The refusing server stands first, so an answer can only come by moving on to the second.
    const auto found = lookup_txt(testing::closed_dns_server() + ", " + dns.dns_server(), "one.example");
    ASSERT_TRUE(found) << found.error().detail;
    EXPECT_EQ(strings_of(*found), std::vector<std::string>{"first"});

    // With no further server to try, the refusal becomes the result, reported as a server failure
    // and not as a time-out.
    const auto failed = lookup_txt(testing::closed_dns_server(), "one.example");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::ServerFailure);
    EXPECT_EQ(failed.error().detail, "TXT lookup for one.example failed: connection refused by the DNS server");
}

TEST(DnsServers, ASystemConfigurationWithoutNameServersGivesAResolverThatCannotAsk) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("dns-empty-resolv-" + std::to_string(::getpid()));
    std::ofstream(path) << "search example\n";
    // The path is a parameter and not a capture, because a coroutine frame copies its parameters
    // while captures stay in the lambda object, here a temporary.
    const auto found = run_on_threads([](std::string path) -> asio::awaitable<TxtResult> {
        auto built = build_dns_resolver(std::nullopt, path);
        // A failed build is passed on as a lookup error with the text "not built", so the
        // comparison of the detail at the end fails and prints the cause.
        if (!built) co_return TxtResult(base::Err(DnsError{Kind::InvalidName, "not built: " + built.error()}));
        TxtResult result = co_await (*built)->lookup_txt("one.example");
        co_return result;
    }(path.string()));
    // Comes before the assertions, since a failing ASSERT leaves the function and the file would
    // remain.
    std::filesystem::remove(path);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().detail, "TXT lookup for one.example failed: no DNS server is configured");
}

// One test only waits out the time-outs: 5 s per attempt, 2 attempts.
TEST(DnsServers, ASilentServerTimesOutAfterTwoAttempts) {
    SilentDnsServer silent;
    const auto start = std::chrono::steady_clock::now();
    const auto found = lookup_txt(silent.dns_server(), "one.example");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, Kind::Timeout);
    EXPECT_EQ(found.error().detail, "TXT lookup for one.example timed out (2 attempts of 5 s each)");
    // Two attempts of 5 s make 10 s; the lower bound allows 100 ms for timer rounding. The upper
    // bound of 14 s lies below the 15 s that a third attempt would bring.
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    EXPECT_LT(waited, std::chrono::seconds(14));
}

// ---- lifetimes ----

// Dropping the resolver while its lookups wait ends them at once as shut down; nothing waits
// for the time-out and nothing touches freed memory.
TEST(DnsLifetime, DroppingTheResolverEndsTheLookupsInFlight) {
    SilentDnsServer silent;
    asio::io_context context;
    auto resolver = resolver_for(silent.dns_server());
    std::vector<std::string> outcomes;
    std::mutex mutex;
    for (int i = 0; i < 3; ++i) {
        // Each awaitable is made in the capture, on this thread, while `resolver` is still set.
        // The coroutine then never reads the variable that the timer coroutine below resets.
        asio::co_spawn(
            context,
            [&, lookup = resolver->lookup_txt("name" + std::to_string(i) + ".example")]() mutable
            -> asio::awaitable<void> {
                const auto found = co_await std::move(lookup);
                // Three threads run the context, so lookups may end at the same moment and the
                // vector needs the lock.
                std::lock_guard lock(mutex);
                outcomes.push_back(found ? "found" : found.error().detail);
            },
            asio::detached);
    }
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            // The pause gives the three lookups time to send their queries and start waiting, so
            // that the reset meets them in flight.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await timer.async_wait(asio::use_awaitable);
            resolver.reset();
        },
        asio::detached);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // The threads start after the coroutines are spawned, because run() returns at once when a
    // context has no work. It also returns when the last coroutine is done, which is what ends the
    // joins.
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { context.run(); });
    for (auto& thread : threads) thread.join();
    // The limit lies below the 5 s of a single attempt, so the test passes only if the drop itself
    // ended the lookups.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes)
        EXPECT_TRUE(outcome.ends_with("failed: the resolver was shut down")) << outcome;
}

// Many lookups through one resolver from several threads at once: the channel is used from its
// strand only.
TEST(DnsLifetime, ConcurrentLookupsThroughOneResolver) {
    // Only one.example gets a record; the host names asked for below rely on the default addresses
    // of the server.
    ChallengeTestServer dns;
    dns.set_txt("one.example", "first");
    asio::io_context context;
    auto resolver = resolver_for(dns.dns_server());
    std::atomic<int> good{0};
    std::atomic<int> done{0};
    constexpr int kLookups = 40;  // more would overflow the socket buffers of a loopback burst
    for (int i = 0; i < kLookups; ++i) {
        asio::co_spawn(
            context,
            [&, i]() -> asio::awaitable<void> {
                // Even numbers ask for TXT and odd ones for addresses, 20 of each, so both kinds
                // of query overlap. An odd lookup counts as good with two addresses, one A and one
                // AAAA.
                if (i % 2 == 0) {
                    const auto found = co_await resolver->lookup_txt("one.example");
                    if (found && strings_of(*found) == std::vector<std::string>{"first"}) ++good;
                } else {
                    const auto found = co_await resolver->lookup_addresses("host" + std::to_string(i) + ".example");
                    if (found && found->size() == 2) ++good;
                }
                // The increment is atomic and returns the new value, so exactly one coroutine sees
                // 40 and resets the pointer. The others count themselves only after their lookup
                // has finished, so none of them still reads `resolver` then.
                if (++done == kLookups) resolver.reset();  // dropped while the context runs
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { context.run(); });
    for (auto& thread : threads) thread.join();
    // A failed lookup does not stop the run; it shows here as a count below 40.
    EXPECT_EQ(good.load(), kLookups);
}

}  // namespace
}  // namespace drelm::acme::engine::validation
