/*
 * Checks the DNS-01 name and digest functions directly, then runs whole validations against local
 * DNS servers, with a fixed key authorization whose digest is known. Each test puts records on a
 * server, starts a validation that resolves through that server's address, and checks the verdict.
 * Where the reason matters, the captured log is compared too, because the verdict alone cannot
 * tell a failed lookup from a record that does not match.
 */
#include <utility>  // before any Asio header

#include "acme/engine/validation/dns01.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/engine/validation/testing/challenge_test_server.hpp"
#include "acme/engine/validation/testing/dns_test_support.hpp"
#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::engine::validation {
namespace {

using state::testing::LogCapture;
using testing::ChallengeTestServer;
using testing::Dnsmasq;
using testing::run_on_threads;

// A key authorization and its digest, worked out independently (Python's hashlib and base64).
const std::string kKeyAuthorization =
    "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.nP1qzpXGymHBrUEepNY9HCsQk7K8KhOypzEt62jcerQ";
// 43 characters for the 32 digest bytes, without padding. The underscore belongs to the URL-safe
// alphabet; standard base64 has a slash there.
const std::string kExpected = "NGwKoXBgCT8JhEa0bK7AwfSqHyu_ZWeugV07fLGIVq0";

// The DNS-01 events captured, without their time stamps: "LEVEL message".
std::vector<std::string> dns01_events(const LogCapture& capture) {
    // The spaces and the colon are part of the search text, so a match marks both the end of the
    // level and the start of the message.
    constexpr std::string_view kTarget = " drelm_acme::server::processing: ";
    std::vector<std::string> out;
    for (const std::string& line : capture.lines()) {
        // Skips the time stamp and however many spaces follow it, so a padded level starts at its
        // first letter. In "T  INFO" the first space is at 1 and the level starts at 3.
        const std::size_t level = line.find_first_not_of(' ', line.find(' '));
        const std::size_t target = line.find(kTarget, level);
        // Events of other log targets are left out, so the exact event counts below cover this
        // target alone.
        if (target == std::string::npos) continue;
        out.push_back(line.substr(level, target - level) + " " + line.substr(target + kTarget.size()));
    }
    return out;
}

bool validate(const std::string& identifier, const std::optional<std::string>& dns_server,
              const std::string& key_authorization = kKeyAuthorization) {
    // Each call builds and drops its own resolver inside validate_dns01, so no resolver state
    // passes from one case to the next.
    return run_on_threads(validate_dns01(key_authorization, identifier, dns_server));
}

// Only a leading "*." is removed, exactly two characters: a lone "*" has no dot after it and stays
// as it is.
TEST(Dns01Values, NameAndDigest) {
    EXPECT_EQ(dns01_expected_value(kKeyAuthorization), kExpected);
    EXPECT_EQ(dns01_expected_value(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
    const struct {
        std::string identifier;
        std::string name;
    } cases[] = {
        {"shop.example", "_acme-challenge.shop.example"},
        {"*.shop.example", "_acme-challenge.shop.example"},
        {"*.*.shop.example", "_acme-challenge.*.shop.example"},  // one "*." only
        {"Shop.Example.", "_acme-challenge.Shop.Example."},        // nothing else changed
        {"*", "_acme-challenge.*"},
    };
    for (const auto& c : cases) EXPECT_EQ(dns01_txt_name(c.identifier), c.name) << c.identifier;
}

// Each case puts its records at a name of its own on one server.
TEST(Dns01, ComparesEachRenderedRecordWithTheDigest) {
    ChallengeTestServer dns;
    // Base64url is case-sensitive, so the lower-cased digest stands for other bytes and must be
    // refused. The cast to unsigned char keeps std::tolower defined for any char value.
    const std::string lower = [] {
        std::string out = kExpected;
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }();
    // Quotes are stripped before white space, and neither step is repeated. With spaces inside the
    // quotes, the quotes go first and the spaces after them, which leaves the digest. With spaces
    // outside, the first character is a space, so no quote is removed; trimming then leaves the
    // digest still in quotes, and the comparison fails.
    const struct {
        std::string label;
        std::vector<std::string> records;
        bool valid;
    } cases[] = {
        {"exact", {kExpected}, true},
        {"quoted", {"\"" + kExpected + "\""}, true},
        {"quoted-twice", {"\"\"" + kExpected + "\"\""}, true},
        {"spaced", {"  " + kExpected + " "}, true},
        {"spaced-inside-quotes", {"\" " + kExpected + " \""}, true},
        {"spaced-outside-quotes", {" \"" + kExpected + "\" "}, false},
        {"unicode-space", {"\u00a0" + kExpected + "\u2003\u3000"}, true},
        {"other-case", {lower}, false},
        {"prefix", {kExpected + "x"}, false},
        {"several-last", {"first", "second", kExpected}, true},
        {"several-first", {kExpected, "second"}, true},
        {"several-none", {"first", "second"}, false},
    };
    for (const auto& c : cases) {
        // set_txt adds a record to the name and does not replace the earlier ones; the cases with
        // several records rely on this.
        for (const auto& record : c.records) dns.set_txt("_acme-challenge." + c.label + ".example", record);
        EXPECT_EQ(validate(c.label + ".example", dns.dns_server()), c.valid) << c.label;
    }
}

// The search stops at the first match, so "after" never appears in the log. Records are logged in
// their trimmed form, without the quotes or spaces they were stored with. The success event names
// the identifier as given, wildcard included, while the query event shows the name without it.
TEST(Dns01, ASuccessLogsEachRecordUpToTheMatch) {
    ChallengeTestServer dns;
    dns.set_txt("_acme-challenge.shop.example", "\"first\"");
    dns.set_txt("_acme-challenge.shop.example", " " + kExpected + " ");
    dns.set_txt("_acme-challenge.shop.example", "after");
    LogCapture log;
    EXPECT_TRUE(validate("*.shop.example", dns.dns_server()));
    EXPECT_EQ(dns01_events(log), (std::vector<std::string>{
                                     "INFO DNS-01 validation: querying TXT record at _acme-challenge.shop.example",
                                     "DEBUG Expected TXT value: " + kExpected,
                                     "DEBUG Found TXT record: first",
                                     "DEBUG Found TXT record: " + kExpected,
                                     "INFO DNS-01 validation succeeded for *.shop.example",
                                 }));
}

// The answer holds the alias record ahead of the TXT record it leads to. The alias is rendered as
// its target name with a final dot, fails the comparison, and the search goes on to the next
// record.
TEST(Dns01, AnAliasRecordOfTheAnswerIsComparedToo) {
    ChallengeTestServer dns;
    dns.set_cname("_acme-challenge.alias.example", "_acme-challenge.target.example");
    dns.set_txt("_acme-challenge.target.example", kExpected);
    LogCapture log;
    EXPECT_TRUE(validate("alias.example", dns.dns_server()));
    const auto events = dns01_events(log);
    // Query, expected value, alias, TXT record, success. The assertion stops the test before the
    // indexing below could run past a shorter list.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2], "DEBUG Found TXT record: _acme-challenge.target.example.");
    EXPECT_EQ(events[3], "DEBUG Found TXT record: " + kExpected);
}

TEST(Dns01, FailuresAndTheirEvents) {
    ChallengeTestServer dns;
    dns.set_txt("_acme-challenge.differs.example", "something else");
    dns.set_servfail("_acme-challenge.broken.example");
    const std::string start = "INFO DNS-01 validation: querying TXT record at ";
    const std::string expected = "DEBUG Expected TXT value: " + kExpected;
    // The cases fail at different stages. A server setting without a port stops at building the
    // resolver and logs an error. The name with an empty label is refused before any query is
    // sent; a missing record set and SERVFAIL come back from the lookup. Only "differs" gets as
    // far as comparing a record, so only it logs one.
    const struct {
        std::string identifier;
        std::optional<std::string> dns_server;
        std::vector<std::string> events;
    } cases[] = {
        {"empty.example",
         dns.dns_server(),
         {start + "_acme-challenge.empty.example", expected,
          "WARN DNS-01 validation failed: DNS query error for _acme-challenge.empty.example: no TXT records for "
          "_acme-challenge.empty.example"}},
        {"broken.example",
         dns.dns_server(),
         {start + "_acme-challenge.broken.example", expected,
          "WARN DNS-01 validation failed: DNS query error for _acme-challenge.broken.example: TXT lookup for "
          "_acme-challenge.broken.example failed: server failure (SERVFAIL)"}},
        {"differs.example",
         dns.dns_server(),
         {start + "_acme-challenge.differs.example", expected, "DEBUG Found TXT record: something else",
          "WARN DNS-01 validation failed: no matching TXT record found at _acme-challenge.differs.example. Expected: " +
              kExpected}},
        {"bad..example",
         dns.dns_server(),
         {start + "_acme-challenge.bad..example", expected,
          "WARN DNS-01 validation failed: DNS query error for _acme-challenge.bad..example: TXT lookup for "
          "'_acme-challenge.bad..example': not a valid DNS name"}},
        {"shop.example",
         "192.0.2.1",
         {start + "_acme-challenge.shop.example", expected,
          "ERROR DNS-01: failed to create DNS resolver: Invalid DNS server address '192.0.2.1': invalid socket "
          "address syntax"}},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the events of earlier cases out of the comparison.
        LogCapture log;
        EXPECT_FALSE(validate(c.identifier, c.dns_server)) << c.identifier;
        // The whole list is compared, so an extra, missing or reordered event fails the case as
        // well.
        EXPECT_EQ(dns01_events(log), c.events) << c.identifier;
    }
}

// Records pebble-challtestsrv cannot send: split character-strings, bytes that are not UTF-8,
// a name that does not exist.
TEST(Dns01, RecordsFromDnsmasq) {
    // The 43 characters are cut into 20 and 23. Character-strings are joined with nothing between
    // them, so the two halves give the digest again.
    const std::string half = kExpected.substr(0, 20);
    Dnsmasq dns({.records = {},
                 .local_domains = {"example"},
                 .txt = {{"_acme-challenge.split.example", {half, kExpected.substr(20)}},
                         {"_acme-challenge.split-spaced.example", {half + " ", kExpected.substr(20)}},
                         {"_acme-challenge.tab.example", {"\t" + kExpected + "\n"}},
                         {"_acme-challenge.bytes.example", {"\xff" + kExpected}}}});
    EXPECT_TRUE(validate("split.example", dns.dns_server()));
    // The space ends up in the middle of the joined text, where trimming does not reach.
    EXPECT_FALSE(validate("split-spaced.example", dns.dns_server()));
    // Tab and newline count as white space and are trimmed from the ends like spaces.
    EXPECT_TRUE(validate("tab.example", dns.dns_server()));
    {
        LogCapture log;
        EXPECT_FALSE(validate("bytes.example", dns.dns_server()));
        const auto events = dns01_events(log);
        ASSERT_EQ(events.size(), 4u);
        // The invalid byte becomes U+FFFD, which is neither a quote nor white space, so it stays
        // in front of the digest and the comparison fails.
        EXPECT_EQ(events[2], "DEBUG Found TXT record: \uFFFD" + kExpected);
    }
    {
        LogCapture log;
        EXPECT_FALSE(validate("missing.example", dns.dns_server()));
        const auto events = dns01_events(log);
        // The lookup itself fails, so no record event comes between the expected value and the
        // warning.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[2],
                  "WARN DNS-01 validation failed: DNS query error for _acme-challenge.missing.example: no such name "
                  "_acme-challenge.missing.example (NXDOMAIN, TXT lookup)");
    }
}

}  // namespace
}  // namespace drelm::acme::engine::validation
