/*
 * Checks how CAA records decide whether this CA may issue for a name, from the smallest piece
 * outwards: the grammar of one issuer value, the verdict on one record set, the climb from a name
 * to its parents, and the checker that builds a DNS lookup for a call. The early tests feed
 * literal records or a table-driven fake lookup, while the last group sends queries through the
 * resolver to DNS servers started by the tests. Verdicts are compared together with their detail
 * text, so a change of wording in the checked code breaks rows here. Log messages are matched as
 * well, which needs a LogCapture created before the call under test.
 */
#include <utility>  // before any Asio header

#include "acme/engine/validation/caa.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/engine/validation/dns_resolver.hpp"
#include "acme/engine/validation/testing/challenge_test_server.hpp"
#include "acme/engine/validation/testing/dns_test_support.hpp"
#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::engine::validation {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using state::testing::LogCapture;
using engine::testing::run;

constexpr std::string_view kTarget = "drelm_acme::caa";
// The second identity has capitals on purpose. A record for other-ca.test must match it, yet
// denial messages must repeat the configured spelling Other-CA.test.
const std::vector<std::string> kIdentities{"ca.test", "Other-CA.test"};
const std::string kAccount = "https://acme.test/dir/acct/1";

// The value is a by-value parameter, so rows can pass a literal or a concatenation such as
// "ca.test; accounturi=" + kAccount, and it is moved into the record.
CaaRecord issue(std::string value, bool critical = false) { return {critical, "issue", std::move(value)}; }
CaaRecord issuewild(std::string value) { return {false, "issuewild", std::move(value)}; }

// Turns a verdict into one line of text. The table tests print it when a comparison fails, and the
// resolver tests compare this text itself, so the prefixes "Denied: " and "DnsError: " are part of
// their expected values.
std::string describe(const CaaVerdict& verdict) {
    switch (verdict.outcome) {
    case CaaVerdict::Outcome::Allowed: return "Allowed";
    case CaaVerdict::Outcome::Denied: return "Denied: " + verdict.detail;
    case CaaVerdict::Outcome::DnsError: return "DnsError: " + verdict.detail;
    }
    // Reached only if the outcome holds none of the values listed above. It gives the function a
    // result on that path too.
    return "?";
}

// ---- the issuer value grammar ----

TEST(CaaIssuerValue, ReadsTheIssuerAndParametersOfWellFormedValues) {
    using Params = std::vector<std::pair<std::string, std::string>>;
    // Blanks and tabs around the issuer are dropped, but its case and trailing dot are kept as
    // written, since folding belongs to the later comparison with the identities. A ";" followed
    // by nothing but blanks is accepted when no parameter came before it: "ca.test ; " parses,
    // whereas "ca.test; a=b;" is refused in the next test.
    const struct {
        std::string value;
        // Empty means a well-formed value that names nobody, such as ";". That differs from a
        // malformed value, for which the whole parse result is empty. The value "." still has an
        // issuer here, the dot itself.
        std::optional<std::string> issuer;
        // A list of pairs rather than a map, because order, repeated keys and the case of a key
        // must survive parsing. AccountURI and accounturi stay two separate entries.
        Params parameters;
    } cases[] = {
        {"ca.test", "ca.test", {}},
        {" \tca.test\t ", "ca.test", {}},
        {"CA.Test.", "CA.Test.", {}},
        {"ca.test;", "ca.test", {}},
        {"ca.test ; ", "ca.test", {}},
        {";", std::nullopt, {}},
        {"", std::nullopt, {}},
        {"  ;  ", std::nullopt, {}},
        {".", ".", {}},
        {"x-1--y.ca.test", "x-1--y.ca.test", {}},
        {"ca.test; accounturi=https://acme.test/acct/1",
         "ca.test",
         {{"accounturi", "https://acme.test/acct/1"}}},
        {"ca.test;validationmethods=dns-01,http-01 ;  accounturi = a ; x-y=",
         "ca.test",
         {{"validationmethods", "dns-01,http-01"}, {"accounturi", "a"}, {"x-y", ""}}},
        {"; accounturi=a", std::nullopt, {{"accounturi", "a"}}},
        {"ca.test; AccountURI=a; accounturi=b", "ca.test", {{"AccountURI", "a"}, {"accounturi", "b"}}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_issuer_value(c.value);
        // Must be an assertion that ends the test, because the next two lines dereference the
        // result.
        ASSERT_TRUE(parsed.has_value()) << "'" << c.value << "'";
        EXPECT_EQ(parsed->issuer, c.issuer) << "'" << c.value << "'";
        EXPECT_EQ(parsed->parameters, c.parameters) << "'" << c.value << "'";
    }
}

// A value breaking any one of these rules is refused as a whole, with no partial result. "ca.test;
// a=b;" yields nothing at all, although its issuer and first parameter are well formed on their
// own.
TEST(CaaIssuerValue, RefusesValuesOutsideTheGrammar) {
    // A hex escape in a literal swallows every hex digit after it. The "s" that follows \xa9 ends
    // the escape; when adding a row whose next character is a digit or a letter from a to f, split
    // the literal in two.
    for (const std::string_view value : {
             "ca test",                 // two names
             "ca_test",                 // not a label character
             "-ca.test", "ca-.test",    // a label must begin and end with a letter or digit
             "ca..test", ".ca.test",    // empty label
             "ca.test a=b",             // parameters without ";"
             "ca.test; =b",             // no key
             "ca.test; -a=b",           // key not a label
             "ca.test; a",              // no "="
             "ca.test; a b=c",          // blank inside the key
             "ca.test; a=b c",          // blank inside the value
             "ca.test; a=b;",           // ";" with no parameter after it
             "ca.test; a=b;;c=d",       // empty parameter
             "ca.test; a=b\x7f",        // not a visible character
             "ca.test; a=\xc3\xa9",     // not ASCII
             "ca.t\xc3\xa9st",          // a U-label
         }) {
        EXPECT_FALSE(parse_issuer_value(value).has_value()) << "'" << value << "'";
    }
}

// ---- judging one record set ----

TEST(CaaRecordSet, AllowsOnlyARecordNamingThisCaWhoseParametersHold) {
    // One satisfied record is enough, but within a record every recognised constraint must hold.
    // With accounturi=x first and a plain ca.test second, the first record is passed over and the
    // second allows. A lone ";" works the same way: it authorizes nobody but does not veto a later
    // record for this CA.
    const struct {
        std::string name;
        std::vector<CaaRecord> records;
        std::optional<std::string> account_uri;
        // Empty means the method is not known, which fails any record with a validationmethods
        // list. The list is split at commas and whole entries are compared, so http-01 is not
        // satisfied by http-01x, and an empty list admits no method.
        std::optional<std::string> method;
        bool allowed;
    } cases[] = {
        {"names this CA", {issue("ca.test")}, kAccount, "http-01", true},
        {"second identity, written in capitals in the configuration", {issue("other-ca.test")}, {}, {}, true},
        {"issuer in capitals with trailing dots", {issue("CA.TEST..")}, {}, {}, true},
        {"issuewild records judged alike", {issuewild("ca.test")}, {}, {}, true},
        {"another CA", {issue("elsewhere.test")}, kAccount, "http-01", false},
        {"a parent of the identity", {issue("test")}, {}, {}, false},
        {"deny all: lone ;", {issue(";")}, {}, {}, false},
        {"deny all: empty value", {issue("")}, {}, {}, false},
        {"deny all: only dots", {issue(".")}, {}, {}, false},
        {"deny all, then this CA", {issue(";"), issue("ca.test")}, {}, {}, true},
        {"malformed value naming this CA", {issue("ca.test; accounturi")}, kAccount, {}, false},
        {"malformed record passed over, the next decides", {issue("ca.test extra"), issue("ca.test")}, {}, {}, true},
        {"not an issuer tag", {{false, "iodef", "ca.test"}}, {}, {}, false},
        {"tag in capitals", {{false, "ISSUE", "ca.test"}}, {}, {}, true},
        {"unknown parameters ignored", {issue("ca.test; policy=ev; x=1")}, {}, {}, true},

        {"accounturi matches", {issue("ca.test; accounturi=" + kAccount)}, kAccount, {}, true},
        {"accounturi differs", {issue("ca.test; accounturi=https://acme.test/dir/acct/2")}, kAccount, {}, false},
        {"accounturi differs in case only", {issue("ca.test; accounturi=HTTPS://acme.test/dir/acct/1")}, kAccount, {}, false},
        {"accounturi required, none known", {issue("ca.test; accounturi=" + kAccount)}, {}, {}, false},
        {"first accounturi counts", {issue("ca.test; accounturi=x; accounturi=" + kAccount)}, kAccount, {}, false},
        {"key is case-sensitive", {issue("ca.test; AccountUri=x")}, kAccount, {}, true},
        {"accounturi of another CA's record is not ours", {issue("elsewhere.test; accounturi=" + kAccount)}, kAccount, {}, false},
        {"account bound record for another account, then a plain one",
         {issue("ca.test; accounturi=x"), issue("ca.test")}, kAccount, {}, true},

        {"method listed", {issue("ca.test; validationmethods=dns-01,http-01")}, {}, "http-01", true},
        {"method listed alone", {issue("ca.test; validationmethods=tls-alpn-01")}, {}, "tls-alpn-01", true},
        {"method not listed", {issue("ca.test; validationmethods=dns-01,tls-alpn-01")}, {}, "http-01", false},
        {"method a prefix of a listed one", {issue("ca.test; validationmethods=http-01x")}, {}, "http-01", false},
        {"method unknown", {issue("ca.test; validationmethods=dns-01")}, {}, {}, false},
        {"empty list", {issue("ca.test; validationmethods=")}, {}, "dns-01", false},
        {"both parameters hold", {issue("ca.test; accounturi=" + kAccount + "; validationmethods=dns-01")}, kAccount, "dns-01", true},
        {"both given, method fails", {issue("ca.test; accounturi=" + kAccount + "; validationmethods=dns-01")}, kAccount, "http-01", false},
        {"empty set", {}, kAccount, "dns-01", false},
    };
    for (const auto& c : cases) {
        // Records go in directly, without a lookup. Both issue and issuewild count at this level;
        // choosing between them for a plain or wildcard name is left to the walk. The name
        // shop.example only labels the messages here.
        const CaaVerdict verdict = evaluate_caa_rrset(c.records, kIdentities, "shop.example", c.account_uri, c.method);
        if (c.allowed) {
            EXPECT_EQ(verdict, CaaVerdict::allowed()) << c.name << ": " << describe(verdict);
        } else {
            // Every refusal has the same text, whether the issuer, the account or the method
            // failed. The particular reason appears only in the log, which the next test covers.
            EXPECT_EQ(verdict, CaaVerdict::denied("CAA records at shop.example do not authorize this CA (identities: "
                                                  "[ca.test, Other-CA.test])"))
                << c.name << ": " << describe(verdict);
        }
    }
}

// Since the denial text does not tell one cause from another, the log is where an operator learns
// why a record did not count. Each row passes a single record and looks for one message among
// those it produces.
TEST(CaaRecordSet, SaysWhyEachRecordWasPassedOver) {
    const struct {
        CaaRecord record;
        std::optional<std::string> account_uri;
        std::optional<std::string> method;
        // Deny-all records and satisfied constraints are Debug, a failed constraint or an
        // authorization is Info, and the closing denial of the whole set is Warn.
        Level level;
        // A lone ";" and a value of only dots both deny all but have different messages, because
        // the first parses to no issuer and the second to an issuer made of dots. The
        // authorization message shows the issuer folded: "CA.Test." is reported as ca.test.
        std::string message;
    } cases[] = {
        {issue(";"), {}, {}, Level::Debug, "CAA: deny-all record (no issuer) at shop.example"},
        {issue(".."), {}, {}, Level::Debug, "CAA: deny-all record at shop.example"},
        {issue("ca.test; accounturi=a"), {}, {}, Level::Info,
         "CAA: accounturi required at shop.example but no account URI provided"},
        {issue("ca.test; accounturi=a"), "b", {}, Level::Info,
         "CAA: accounturi mismatch at shop.example (required: a, actual: b)"},
        {issue("ca.test; accounturi=a"), "a", {}, Level::Debug, "CAA: accounturi constraint satisfied at shop.example"},
        {issue("ca.test; validationmethods=dns-01"), {}, {}, Level::Info,
         "CAA: validationmethods required at shop.example but no method provided"},
        {issue("ca.test; validationmethods=dns-01,tls-alpn-01"), {}, "http-01", Level::Info,
         "CAA: validationmethods mismatch at shop.example (required: dns-01,tls-alpn-01, actual: http-01)"},
        {issue("ca.test; validationmethods=dns-01"), {}, "dns-01", Level::Debug,
         "CAA: validationmethods constraint satisfied at shop.example (dns-01)"},
        {issue("CA.Test."), {}, {}, Level::Info, "CAA: authorized by record at shop.example (issuer: ca.test)"},
        {issue("elsewhere.test"), {}, {}, Level::Warn,
         "CAA: denied for shop.example — no matching issuer for CA identities [ca.test, Other-CA.test]"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row, so that a message logged for an earlier row cannot satisfy
        // a later one.
        LogCapture log;
        evaluate_caa_rrset({c.record}, kIdentities, "shop.example", c.account_uri, c.method);
        EXPECT_TRUE(log.has(c.level, kTarget, c.message)) << c.message;
    }
}

// ---- the walk ----

// Answers from a table; a name not in it has no such name. Records every name asked, and
// suspends as a real lookup does.
class FakeDns {
public:
    // Keys are matched exactly, with no folding of case or trailing dots, so a row must spell a
    // name the way the walk will ask for it.
    std::map<std::string, CaaLookupResult> answers;
    // Kept in the order of asking, repeats included. check() empties it first, but a lookup handed
    // to a checker directly keeps adding to it until the test clears it.
    std::vector<std::string> asked;

    // The returned lookup holds a pointer to this object, so the FakeDns must outlive the lookup
    // and any coroutine started from it. The name is taken by value, which puts it in the
    // coroutine's frame and keeps it valid across the suspension.
    CaaLookup lookup() {
        return [this](std::string name) -> asio::awaitable<CaaLookupResult> {
            // Recorded before the suspension and before the table is searched, so a question that
            // ends in a failure or NXDOMAIN is counted as well.
            asked.push_back(name);
            // Resumes from the executor's queue instead of continuing inline, so the caller has to
            // keep its own state alive across each question.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            const auto it = answers.find(name);
            // The table entry is copied out, so the same name can be asked again and gives the
            // same answer.
            co_return it == answers.end() ? CaaLookupResult::none("NXDOMAIN") : it->second;
        };
    }
    // Runs one complete walk with the fixed identities. The account and method default to unknown,
    // which is enough for records without constraints.
    CaaVerdict check(std::string identifier, std::optional<std::string> account_uri = {},
                     std::optional<std::string> method = {}) {
        // Without this, the names of an earlier check on the same object would be mixed into the
        // list that the tests compare.
        asked.clear();
        return run(check_caa(CaaQuery{std::move(identifier), kIdentities, std::move(account_uri), std::move(method)},
                             lookup()));
    }
};

const CaaVerdict kDeniedAtShop =
    CaaVerdict::denied("CAA records at shop.example do not authorize this CA (identities: [ca.test, Other-CA.test])");

// The walk asks for the name, drops the leftmost label and asks again until a set with records
// turns up or the top-level name has been asked. For a.b.shop.example with no records that makes
// four questions, and the outcome is permission. The first non-empty set is final, whether it
// allows or denies.
TEST(CaaWalk, ClimbsToTheTopLevelNameAndStopsAtTheClosestRecordSet) {
    using Answers = std::map<std::string, CaaLookupResult>;
    using R = CaaLookupResult;
    // Within the deciding set an unknown critical tag is checked before any issuer and refuses
    // even beside a record for this CA; the first such tag in record order is named, tbs rather
    // than other. Then a wildcard uses the issuewild records if there are any and issue otherwise,
    // while a plain name uses issue alone. With none that apply, the set permits, and the walk
    // still stops there.
    const struct {
        std::string name;
        std::string identifier;
        Answers answers;
        // The exact list is what proves where the walk stopped. A verdict alone would not show
        // that a parent was asked needlessly. For a wildcard the star label is absent:
        // *.shop.example starts at shop.example.
        std::vector<std::string> asked;
        CaaVerdict verdict;
    } cases[] = {
        {"no records anywhere", "a.b.shop.example", {},
         {"a.b.shop.example", "b.shop.example", "shop.example", "example"}, CaaVerdict::allowed()},
        {"the top-level name decides", "a.shop.example", {{"example", R::found({issue("elsewhere.test")})}},
         {"a.shop.example", "shop.example", "example"},
         CaaVerdict::denied("CAA records at example do not authorize this CA (identities: [ca.test, Other-CA.test])")},
        {"a single-label name is its own top-level name", "intranet", {{"intranet", R::found({issue(";")})}},
         {"intranet"},
         CaaVerdict::denied("CAA records at intranet do not authorize this CA (identities: [ca.test, Other-CA.test])")},
        {"the closest set allows, a denying parent is never asked", "www.shop.example",
         {{"www.shop.example", R::found({issue("ca.test")})}, {"shop.example", R::found({issue(";")})}},
         {"www.shop.example"}, CaaVerdict::allowed()},
        {"the closest set denies, an allowing parent is never asked", "www.shop.example",
         {{"shop.example", R::found({issue("elsewhere.test")})}, {"example", R::found({issue("ca.test")})}},
         {"www.shop.example", "shop.example"}, kDeniedAtShop},
        {"an answer without records is no record set", "www.shop.example",
         {{"www.shop.example", R::found({})}, {"shop.example", R::none("no records found")}},
         {"www.shop.example", "shop.example", "example"}, CaaVerdict::allowed()},
        {"iodef alone permits", "shop.example", {{"shop.example", R::found({{false, "iodef", "mailto:a@b.test"}})}},
         {"shop.example"}, CaaVerdict::allowed()},
        {"a non-wildcard name ignores issuewild", "shop.example",
         {{"shop.example", R::found({issuewild("elsewhere.test")})}}, {"shop.example"}, CaaVerdict::allowed()},
        {"and is judged by issue beside it", "shop.example",
         {{"shop.example", R::found({issuewild("ca.test"), issue("elsewhere.test")})}}, {"shop.example"},
         kDeniedAtShop},
        {"a wildcard starts below its star, issuewild first", "*.shop.example",
         {{"shop.example", R::found({issue("elsewhere.test"), issuewild("ca.test")})}}, {"shop.example"},
         CaaVerdict::allowed()},
        {"issuewild denying overrides issue allowing", "*.shop.example",
         {{"shop.example", R::found({issue("ca.test"), issuewild(";")})}}, {"shop.example"}, kDeniedAtShop},
        {"without issuewild a wildcard is judged by issue", "*.shop.example",
         {{"shop.example", R::found({issue("elsewhere.test")})}}, {"shop.example"}, kDeniedAtShop},
        {"a wildcard under a record set without issuer tags", "*.shop.example",
         {{"shop.example", R::found({{false, "iodef", "mailto:a@b.test"}})}}, {"shop.example"},
         CaaVerdict::allowed()},
        {"a critical unknown tag refuses beside a record for this CA", "shop.example",
         {{"shop.example", R::found({issue("ca.test"), {true, "tbs", "x"}, {true, "other", "y"}})}}, {"shop.example"},
         CaaVerdict::denied("Unknown critical CAA property 'tbs' at shop.example")},
        {"a non-critical unknown tag is ignored", "shop.example",
         {{"shop.example", R::found({issue("ca.test"), {false, "tbs", "x"}})}}, {"shop.example"},
         CaaVerdict::allowed()},
        {"critical known tags in any case are understood", "shop.example",
         {{"shop.example", R::found({{true, "IoDeF", "mailto:a@b.test"}, {true, "Issue", "ca.test"}})}},
         {"shop.example"}, CaaVerdict::allowed()},
        {"a critical unknown tag refuses a wildcard too", "*.shop.example",
         {{"shop.example", R::found({issuewild("ca.test"), {true, "tbs", "x"}})}}, {"shop.example"},
         CaaVerdict::denied("Unknown critical CAA property 'tbs' at shop.example")},
        {"a critical unknown tag in a parent's set is not seen", "www.shop.example",
         {{"www.shop.example", R::found({issue("ca.test")})}, {"shop.example", R::found({{true, "tbs", "x"}})}},
         {"www.shop.example"}, CaaVerdict::allowed()},
    };
    for (const auto& c : cases) {
        // A new object for each row keeps the answers of one case from leaking into the next.
        FakeDns dns;
        dns.answers = c.answers;
        const CaaVerdict verdict = dns.check(c.identifier);
        EXPECT_EQ(verdict, c.verdict) << c.name << ": " << describe(verdict);
        EXPECT_EQ(dns.asked, c.asked) << c.name;
    }
}

// A failed lookup is not the same as an answer without records: the latter lets the walk climb,
// the former ends it with DnsError. Otherwise a DNS outage could hide a denying set and a parent
// could permit issuance.
TEST(CaaWalk, AFailedLookupAtAnyLevelRefusesAndEndsTheWalk) {
    const std::vector<std::string> walk{"a.b.shop.example", "b.shop.example", "shop.example", "example"};
    for (std::size_t level = 0; level < walk.size(); ++level) {
        for (const std::string reason : {"SERVFAIL", "timeout", "no connections available"}) {
            FakeDns dns;
            // Levels below this one have no entry and answer NXDOMAIN, so the walk climbs to the
            // failure. With level 2, the first two names are absent, shop.example fails, and
            // example holds a set that would allow.
            dns.answers[walk[level]] = CaaLookupResult::failed(reason);
            // A set that would allow above the failure must not be reached.
            if (level + 1 < walk.size()) dns.answers[walk[level + 1]] = CaaLookupResult::found({issue("ca.test")});
            LogCapture log;
            EXPECT_EQ(dns.check("a.b.shop.example"),
                      CaaVerdict::dns_error("DNS error querying CAA for " + walk[level] + ": " + reason))
                << walk[level] << " " << reason;
            // The names from the start up to and including the failing one: level 0 expects one
            // question, level 3 all four.
            EXPECT_EQ(dns.asked, std::vector<std::string>(walk.begin(), walk.begin() + level + 1));
            EXPECT_TRUE(log.has(Level::Error, kTarget, "CAA: DNS error querying " + walk[level] + ": " + reason));
        }
    }
}

TEST(CaaWalk, ALookupThatThrowsOrIsMissingRefuses) {
    // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
    // exception therefore surfaces when the result is awaited, as it would from a real lookup, and
    // not at the call itself.
    const CaaLookup throwing = [](std::string) -> asio::awaitable<CaaLookupResult> {
        throw std::runtime_error("resolver broke");
        co_return CaaLookupResult::none("");
    };
    // The text of the exception becomes the reason in the verdict, in the same form as a lookup
    // that reports failure.
    EXPECT_EQ(run(check_caa(CaaQuery{"shop.example", kIdentities, {}, {}}, throwing)),
              CaaVerdict::dns_error("DNS error querying CAA for shop.example: resolver broke"));
    // A missing lookup must also refuse. Permitting here would mean issuing without having seen
    // any records.
    EXPECT_EQ(run(check_caa(CaaQuery{"shop.example", kIdentities, {}, {}}, nullptr)),
              CaaVerdict::dns_error("DNS error querying CAA for shop.example: no CAA lookup is available"));
}

// The identifier has no set of its own, so the deciding one is found at the parent, and the
// account and method must still be there after the climb. One call satisfies both constraints; the
// other three each break one: the wrong method, the wrong account, then no known account.
TEST(CaaWalk, PassesTheAccountAndMethodToTheDecidingSet) {
    FakeDns dns;
    dns.answers["shop.example"] =
        CaaLookupResult::found({issue("ca.test; accounturi=" + kAccount + "; validationmethods=dns-01")});
    EXPECT_EQ(dns.check("www.shop.example", kAccount, "dns-01"), CaaVerdict::allowed());
    EXPECT_EQ(dns.check("www.shop.example", kAccount, "http-01"), kDeniedAtShop);
    EXPECT_EQ(dns.check("www.shop.example", "https://acme.test/dir/acct/2", "dns-01"), kDeniedAtShop);
    EXPECT_EQ(dns.check("www.shop.example", {}, "dns-01"), kDeniedAtShop);
}

TEST(CaaWalk, LogsEachStep) {
    FakeDns dns;
    // The iodef record does not affect the verdict but is included in the "found 2 record(s)"
    // count below, which covers the whole set and not just issuer records.
    dns.answers["shop.example"] = CaaLookupResult::found({issue("ca.test"), {false, "iodef", "mailto:a@b.test"}});
    {
        // Each block has its own capture, so a message can only come from the check made in that
        // block.
        LogCapture log;
        EXPECT_EQ(dns.check("www.shop.example"), CaaVerdict::allowed());
        EXPECT_TRUE(log.has(Level::Debug, kTarget, "CAA: querying records for www.shop.example"));
        // The text in brackets is the reason carried by the lookup's empty answer, here the one
        // FakeDns gives for names it does not hold.
        EXPECT_TRUE(log.has(Level::Debug, kTarget, "CAA: no records at www.shop.example (NXDOMAIN), continuing walk"));
        EXPECT_TRUE(log.has(Level::Debug, kTarget, "CAA: querying records for shop.example"));
        EXPECT_TRUE(log.has(Level::Info, kTarget, "CAA: found 2 record(s) at shop.example"));
        EXPECT_TRUE(log.has(Level::Info, kTarget, "CAA: authorized by record at shop.example (issuer: ca.test)"));
    }
    {
        LogCapture log;
        EXPECT_EQ(dns.check("a.test"), CaaVerdict::allowed());
        // The message names the identifier that was asked for, not the last name of the walk,
        // which is the top-level label test.
        EXPECT_TRUE(log.has(Level::Info, kTarget, "CAA: no records found for a.test, issuance permitted"));
    }
    {
        // Replaces the earlier set. The only record is issuewild, which does not apply to a plain
        // name, so issuance is permitted although records exist.
        dns.answers["shop.example"] = CaaLookupResult::found({issuewild("ca.test")});
        LogCapture log;
        EXPECT_EQ(dns.check("shop.example"), CaaVerdict::allowed());
        EXPECT_TRUE(log.has(Level::Info, kTarget, "CAA: records at shop.example but no issue/issuewild property, permitting"));
    }
    {
        dns.answers["shop.example"] = CaaLookupResult::found({{true, "tbs", "x"}});
        LogCapture log;
        // Only the log matters here; the verdict for an unknown critical tag is already covered in
        // the table of walks.
        dns.check("shop.example");
        EXPECT_TRUE(log.has(Level::Warn, kTarget, "CAA: unknown critical property 'tbs' at shop.example"));
    }
    {
        // "*." leaves the root alone: nothing to ask.
        LogCapture log;
        EXPECT_EQ(dns.check("*."), CaaVerdict::allowed());
        EXPECT_TRUE(dns.asked.empty());
        EXPECT_TRUE(log.has(Level::Warn, kTarget, "CAA: domain '*.' has fewer than 2 labels, permitting"));
    }
}

// ---- the engine's hook ----

TEST(CaaChecker, BuildsALookupPerCallAndRefusesWhenItCannot) {
    FakeDns dns;
    dns.answers["shop.example"] = CaaLookupResult::found({issue("ca.test; accounturi=" + kAccount + "; validationmethods=http-01")});
    // The factory lambda captures this list and dns by reference, so both are declared before the
    // checker and outlive it.
    std::vector<std::optional<std::string>> built_for;
    const CaaChecker checker = make_caa_checker(
        [&](const std::optional<std::string>& dns_server) -> base::Result<CaaLookup, std::string> {
            built_for.push_back(dns_server);
            // Comparing an optional with a string is false when the optional is empty, so a call
            // without a server goes on to the working lookup.
            if (dns_server == "bad") return base::Err(std::string("Invalid DNS server address 'bad': nope"));
            return dns.lookup();
        });

    EXPECT_EQ(run(checker("www.shop.example", kIdentities, kAccount, "http-01", "192.0.2.53:53")), CaaVerdict::allowed());
    EXPECT_EQ(run(checker("www.shop.example", kIdentities, kAccount, "dns-01", std::nullopt)), kDeniedAtShop);
    // One entry for each call shows that the lookup is not kept between calls, and that a missing
    // server reaches the factory as an empty optional and not as an empty string.
    EXPECT_EQ(built_for, (std::vector<std::optional<std::string>>{"192.0.2.53:53", std::nullopt}));

    LogCapture log;
    // These calls use the checker directly and bypass FakeDns::check, so the names from the two
    // earlier walks are still listed and would break the emptiness check below.
    dns.asked.clear();
    // A factory error becomes DnsError and no name is asked, so a mistyped server address refuses
    // issuance instead of skipping the check.
    EXPECT_EQ(run(checker("www.shop.example", kIdentities, kAccount, "http-01", "bad")),
              CaaVerdict::dns_error("Failed to create DNS resolver: Invalid DNS server address 'bad': nope"));
    EXPECT_TRUE(dns.asked.empty());
    EXPECT_TRUE(log.has(Level::Error, kTarget,
                        "CAA: failed to create DNS resolver: Invalid DNS server address 'bad': nope"));

    // A checker made without a factory can still be called, and it refuses each request in the
    // same form as a factory that fails.
    EXPECT_EQ(run(make_caa_checker(nullptr)("shop.example", kIdentities, kAccount, {}, {})),
              CaaVerdict::dns_error("Failed to create DNS resolver: no DNS resolver is available"));
}

// ---- through the validation resolver, against real DNS servers ----
// pebble-challtestsrv for issue / issuewild tables, aliases and SERVFAIL; dnsmasq for what pebble
// cannot send (the issuer-critical flag, NXDOMAIN).

using testing::ChallengeTestServer;
using testing::Dnsmasq;
using testing::run_on_threads;

constexpr std::uint16_t kCaa = 257;

// Builds a new checker on the real resolver factory for each call and returns the verdict as text,
// so rows can write "Allowed" or a full error message. The checker is a local that lives until
// run_on_threads has returned the result.
std::string check_through_resolver(const std::string& identifier, const std::optional<std::string>& dns_server,
                  std::optional<std::string> method = std::nullopt, std::string account = kAccount) {
    const CaaChecker checker = make_caa_checker(resolver_caa_lookup_factory());
    return describe(run_on_threads(checker(identifier, kIdentities, std::move(account), std::move(method), dns_server)));
}

std::string denied_at(std::string_view name) {
    return "Denied: CAA records at " + std::string(name) +
           " do not authorize this CA (identities: [ca.test, Other-CA.test])";
}

TEST(CaaThroughResolver, IssueAndIssuewildTables) {
    ChallengeTestServer dns;
    dns.add_caa("shop.example", {{"issue", "ca.test"}});
    dns.add_caa("other.example", {{"issue", "elsewhere.test"}});
    dns.add_caa("upper.example", {{"ISSUE", "CA.Test."}});
    dns.add_caa("wild.example", {{"issue", "elsewhere.test"}, {"issuewild", "ca.test"}});
    dns.add_caa("tame.example", {{"issue", "ca.test"}, {"issuewild", "elsewhere.test"}});
    dns.add_caa("onlywild.example", {{"issuewild", "elsewhere.test"}});
    dns.add_caa("iodef.example", {{"iodef", "mailto:caa@example.test"}});
    dns.add_caa("deny.example", {{"issue", ";"}});
    dns.add_caa("account.example", {{"issue", "ca.test; accounturi=" + kAccount}});
    dns.add_caa("methods.example", {{"issue", "ca.test; validationmethods=dns-01,tls-alpn-01"}});
    dns.add_caa("corp", {{"issue", "elsewhere.test"}});  // a top-level name of an internal zone
    // A query for alias.example follows the alias to the denying records of other.example, but the
    // verdict names alias.example, the name the walk asked for.
    dns.set_cname("alias.example", "other.example");
    const struct {
        std::string identifier;
        std::optional<std::string> method;
        // One row appends "0" to the usual account, giving an address ending in acct/10. It starts
        // with the permitted one, so a comparison by prefix would wrongly allow it.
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
    // All rows share one server and its tables, so records added for one name must not lie on the
    // walk of another unless that is intended. A set at example, for instance, would decide
    // nothing.example.
    for (const auto& c : cases)
        EXPECT_EQ(check_through_resolver(c.identifier, dns.dns_server(), c.method, c.account), c.verdict)
            << c.identifier << " " << c.method.value_or("(no method)") << " " << c.account;
}

TEST(CaaThroughResolver, TheWalkAsksEachNameUpToTheTopLevelOne) {
    ChallengeTestServer dns;
    // Without the fake there is no list of questions, so the walk is reconstructed from the log.
    // The capture must exist before the check starts.
    LogCapture log;
    EXPECT_EQ(check_through_resolver("a.b.shop.example", dns.dns_server()), "Allowed");
    std::vector<std::string> asked;
    // The message is searched for within the line because other text may come before it. The
    // offset 26 is the length of "CAA: querying records for " with its final space, so rewording
    // that message means changing the number too.
    for (const std::string& line : log.lines())
        if (const std::size_t at = line.find("CAA: querying records for "); at != std::string::npos)
            asked.push_back(line.substr(at + 26));
    EXPECT_EQ(asked, (std::vector<std::string>{"a.b.shop.example", "b.shop.example", "shop.example", "example"}));
    EXPECT_TRUE(log.has(base::log::Level::Info, "drelm_acme::caa",
                        "CAA: no records found for a.b.shop.example, issuance permitted"));
}

TEST(CaaThroughResolver, CriticalFlagsAndNegativeAnswersFromDnsmasq) {
    // The records of empty-tag.example are raw bytes that the resolver rejects as malformed. That
    // must end as a failed lookup, because treating it as an empty answer would let the walk climb
    // and permit.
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
    // Two kinds of negative answer must both climb. missing.parent.example does not exist, while
    // txt.parent.example exists with a TXT record but no CAA; each is then denied by the set at
    // parent.example.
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
    for (const auto& c : cases) EXPECT_EQ(check_through_resolver(c.identifier, dns.dns_server()), c.verdict) << c.identifier;
}

// A lookup that fails refuses issuance at once: the walk does not go on to the parent, where a
// record would allow it.
TEST(CaaThroughResolver, AFailedLookupRefusesIssuance) {
    ChallengeTestServer dns;
    dns.add_caa("shop.example", {{"issue", "ca.test"}});
    dns.set_servfail("www.shop.example");
    // An address at which a connection is refused, for the row where the server itself cannot be
    // reached although the name asked for would be allowed elsewhere.
    const std::string refused = testing::closed_dns_server();
    const struct {
        std::string identifier;
        // The first two rows fail during a lookup and name the domain; the last two fail earlier,
        // while the resolver is being built. A host name such as localhost:53 is not accepted as
        // an address. A trailing comma leaves an empty last entry, and that rejects the whole
        // setting even though the first address works.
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
    for (const auto& c : cases) EXPECT_EQ(check_through_resolver(c.identifier, c.dns_server), c.verdict) << c.identifier;
}

}  // namespace
}  // namespace drelm::acme::engine::validation
