// The CAA check through the validation resolver, against real DNS servers: pebble-challtestsrv
// for issue / issuewild tables, aliases and SERVFAIL; dnsmasq for what pebble cannot send (the
// issuer-critical flag, NXDOMAIN).

#include <utility>  // before any Asio header

#include "acme/engine/validation/caa.hpp"
#include "acme/engine/validation/dns_resolver.hpp"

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

const std::vector<std::string> kIdentities{"ca.test"};
// The account.example record requires exactly this URI; one case appends "0" to get a different
// account.
const std::string kAccount = "https://acme.test/dir/acct/1";
// The DNS type number of CAA, given with each raw record because dnsmasq is handed these records
// by number.
constexpr std::uint16_t kCaa = 257;

// Puts outcome and detail into one string, so a single comparison checks both and a failure shows
// the reason.
std::string describe(const CaaVerdict& verdict) {
    switch (verdict.outcome) {
    case CaaVerdict::Outcome::Allowed: return "Allowed";
    case CaaVerdict::Outcome::Denied: return "Denied: " + verdict.detail;
    case CaaVerdict::Outcome::DnsError: return "DnsError: " + verdict.detail;
    }
    return "?";
}

// Runs the production chain for one identifier: the factory builds a resolver lookup from the
// server text, then the walk queries the server. A new checker is made for each call, so the cases
// share no lookup. Without `method`, the query carries no validation method.
std::string check(const std::string& identifier, const std::optional<std::string>& dns_server,
                  std::optional<std::string> method = std::nullopt, std::string account = kAccount) {
    const CaaChecker checker = make_caa_checker(resolver_caa_lookup_factory());
    return describe(run_on_threads(checker(identifier, kIdentities, std::move(account), std::move(method), dns_server)));
}

std::string denied_at(std::string_view name) {
    return "Denied: CAA records at " + std::string(name) + " do not authorize this CA (identities: [ca.test])";
}

TEST(CaaThroughResolver, IssueAndIssuewildTables) {
    ChallengeTestServer dns;
    dns.add_caa("shop.example", {{"issue", "ca.test"}});
    dns.add_caa("other.example", {{"issue", "elsewhere.test"}});
    // Covers three tolerances at once: a tag in capitals, an issuer in mixed case and a trailing
    // dot on the issuer.
    dns.add_caa("upper.example", {{"ISSUE", "CA.Test."}});
    // This name and the next mirror each other: here the wildcard is allowed and the plain name
    // denied, there the reverse. Together they show that each kind of name follows its own
    // property.
    dns.add_caa("wild.example", {{"issue", "elsewhere.test"}, {"issuewild", "ca.test"}});
    dns.add_caa("tame.example", {{"issue", "ca.test"}, {"issuewild", "elsewhere.test"}});
    // The plain name finds no issue record and is permitted, although the set names another CA for
    // wildcards.
    dns.add_caa("onlywild.example", {{"issuewild", "elsewhere.test"}});
    dns.add_caa("iodef.example", {{"iodef", "mailto:caa@example.test"}});
    dns.add_caa("deny.example", {{"issue", ";"}});
    dns.add_caa("account.example", {{"issue", "ca.test; accounturi=" + kAccount}});
    dns.add_caa("methods.example", {{"issue", "ca.test; validationmethods=dns-01,tls-alpn-01"}});
    dns.add_caa("corp", {{"issue", "elsewhere.test"}});  // a top-level name of an internal zone
    // The records come from the alias target, but the expected denial names alias.example, since
    // the walk reports the name it asked for.
    dns.set_cname("alias.example", "other.example");
    const struct {
        std::string identifier;
        std::optional<std::string> method;
        std::string account;
        std::string verdict;
    } cases[] = {
        {"shop.example", {}, kAccount, "Allowed"},
        {"www.shop.example", {}, kAccount, "Allowed"},  // found at the parent
        {"a.b.c.shop.example", {}, kAccount, "Allowed"},
        {"other.example", {}, kAccount, denied_at("other.example")},
        {"www.other.example", {}, kAccount, denied_at("other.example")},
        {"upper.example", {}, kAccount, "Allowed"},
        {"*.wild.example", {}, kAccount, "Allowed"},  // issuewild decides for a wildcard
        {"wild.example", {}, kAccount, denied_at("wild.example")},
        {"*.tame.example", {}, kAccount, denied_at("tame.example")},
        {"tame.example", {}, kAccount, "Allowed"},
        {"onlywild.example", {}, kAccount, "Allowed"},  // no issue record for a plain name
        {"*.onlywild.example", {}, kAccount, denied_at("onlywild.example")},
        {"iodef.example", {}, kAccount, "Allowed"},
        {"deny.example", {}, kAccount, denied_at("deny.example")},
        {"account.example", {}, kAccount, "Allowed"},
        {"account.example", {}, kAccount + "0", denied_at("account.example")},
        {"methods.example", "tls-alpn-01", kAccount, "Allowed"},
        {"methods.example", "http-01", kAccount, denied_at("methods.example")},
        {"methods.example", {}, kAccount, denied_at("methods.example")},
        {"alias.example", {}, kAccount, denied_at("alias.example")},  // the alias target's records
        {"nothing.example", {}, kAccount, "Allowed"},
        {"host.internal.corp", {}, kAccount, denied_at("corp")},
        {"localhost", {}, kAccount, "Allowed"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing case,
    // labelled with its identifier, method and account.
    for (const auto& c : cases)
        EXPECT_EQ(check(c.identifier, dns.dns_server(), c.method, c.account), c.verdict)
            << c.identifier << " " << c.method.value_or("(no method)") << " " << c.account;
}

TEST(CaaThroughResolver, TheWalkAsksEachNameUpToTheTopLevelOne) {
    ChallengeTestServer dns;
    // The capture has to exist before the check runs, because the names asked are read back from
    // the log lines the walk writes.
    LogCapture log;
    EXPECT_EQ(check("a.b.shop.example", dns.dns_server()), "Allowed");
    std::vector<std::string> asked;
    // The text searched for is 26 characters long, so cutting there leaves just the candidate
    // name. Rewording that log message in check_caa means changing both the text and the number
    // here.
    for (const std::string& line : log.lines())
        if (const std::size_t at = line.find("CAA: querying records for "); at != std::string::npos)
            asked.push_back(line.substr(at + 26));
    // The order matters as well as the names: closest first, ending at the top-level name, with no
    // query for the root.
    EXPECT_EQ(asked, (std::vector<std::string>{"a.b.shop.example", "b.shop.example", "shop.example", "example"}));
    EXPECT_TRUE(log.has(base::log::Level::Info, "drelm_acme::caa",
                        "CAA: no records found for a.b.shop.example, issuance permitted"));
}

TEST(CaaThroughResolver, CriticalFlagsAndNegativeAnswersFromDnsmasq) {
    // critical.example also has an issue record for ca.test, so its denial can come only from the
    // unknown critical property. noncritical.example holds the same two properties without the
    // flag and is allowed. The TXT entry makes txt.parent.example a name that exists but has no
    // CAA records, as opposed to missing.parent.example, which does not exist.
    Dnsmasq dns({.records = {{"critical.example", kCaa, Dnsmasq::caa(true, "tbs", "Unknown")},
                             {"critical.example", kCaa, Dnsmasq::caa(false, "issue", "ca.test")},
                             {"critical-iodef.example", kCaa, Dnsmasq::caa(true, "iodef", "mailto:a@b.test")},
                             {"critical-iodef.example", kCaa, Dnsmasq::caa(false, "issue", "ca.test")},
                             {"critical-issue.example", kCaa, Dnsmasq::caa(true, "issue", "ca.test")},
                             {"noncritical.example", kCaa, Dnsmasq::caa(false, "tbs", "Unknown")},
                             {"noncritical.example", kCaa, Dnsmasq::caa(false, "issue", "ca.test")},
                             {"parent.example", kCaa, Dnsmasq::caa(false, "issue", "elsewhere.test")},
                             {"empty-tag.example", kCaa, {0, 0}}},
                 .local_domains = {"example"},
                 .txt = {{"txt.parent.example", {"not a CAA record"}}}});
    // The two critical.example cases expect the same text, as the denial names the place of the
    // record and not the identifier. The malformed record of empty-tag.example must end in a
    // DnsError; skipping it would let the walk go on and permit issuance.
    const struct {
        std::string identifier;
        std::string verdict;
    } cases[] = {
        {"critical.example", "Denied: Unknown critical CAA property 'tbs' at critical.example"},
        {"www.critical.example", "Denied: Unknown critical CAA property 'tbs' at critical.example"},
        {"critical-iodef.example", "Allowed"},
        {"critical-issue.example", "Allowed"},
        {"noncritical.example", "Allowed"},
        {"missing.parent.example", denied_at("parent.example")},  // NXDOMAIN: on to the parent
        {"txt.parent.example", denied_at("parent.example")},      // no CAA records: on to the parent
        {"missing.example", "Allowed"},
        {"empty-tag.example",
         "DnsError: DNS error querying CAA for empty-tag.example: CAA lookup for empty-tag.example failed: malformed "
         "answer"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.identifier, dns.dns_server()), c.verdict) << c.identifier;
}

// A lookup that fails refuses issuance at once: the walk does not go on to the parent, where a
// record would allow it.
TEST(CaaThroughResolver, AFailedLookupRefusesIssuance) {
    ChallengeTestServer dns;
    dns.add_caa("shop.example", {{"issue", "ca.test"}});
    // Only the child name fails; shop.example itself still answers with a record that would allow
    // issuance, so a walk that went on would return Allowed.
    dns.set_servfail("www.shop.example");
    // An address where connections are refused, so the failure comes from the transport and not
    // from a DNS answer.
    const std::string refused = testing::closed_dns_server();
    // The first two cases fail during a query and name the identifier. The last two fail earlier,
    // while the lookup is built, so their text comes from check_with_factory and names the server
    // entry. In the last one the trailing comma leaves an empty second entry, which refuses the
    // whole list although the first entry is a working server.
    const struct {
        std::string identifier;
        std::optional<std::string> dns_server;
        std::string verdict;
    } cases[] = {
        {"www.shop.example", dns.dns_server(),
         "DnsError: DNS error querying CAA for www.shop.example: CAA lookup for www.shop.example failed: server "
         "failure (SERVFAIL)"},
        {"shop.example", refused,
         "DnsError: DNS error querying CAA for shop.example: CAA lookup for shop.example failed: connection refused "
         "by the DNS server"},
        {"shop.example", "localhost:53",
         "DnsError: Failed to create DNS resolver: Invalid DNS server address 'localhost:53': invalid socket address "
         "syntax"},
        {"shop.example", dns.dns_server() + ",",
         "DnsError: Failed to create DNS resolver: Invalid DNS server address '': invalid socket address syntax"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.identifier, c.dns_server), c.verdict) << c.identifier;
}

}  // namespace
}  // namespace drelm::acme::engine::validation
