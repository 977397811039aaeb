/*
 * Tests which DNS names a domain policy lets through, how it words a refusal and what it logs on
 * the way. The tables pair allow and deny patterns with names, build one policy per case and
 * compare the whole verdict text, so a changed message fails just as a changed decision does. Log
 * tests hold a capture open around the calls, strip the time stamps and compare lines in order.
 * Further tests cover whole orders, the bare pattern matcher and the separate, much looser check
 * of contact addresses.
 */
#include "acme/engine/domain_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::engine {
namespace {

using base::testing::HasKind;
using base::testing::IsOk;
using state::Identifier;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Patterns = std::vector<std::string>;

// The type is written in lower case because the policy compares it exactly: an identifier of type
// "DNS" passes unchecked, so a different spelling here would make the tables test nothing.
Identifier dns(std::string value) { return {"dns", std::move(value)}; }

// The captured lines without their time stamp: "LEVEL target: message fields".
std::vector<std::string> events(const state::testing::LogCapture& capture) {
    // A captured line must hold a time stamp, at least one space and then the level. The first
    // find ends the stamp and find_first_not_of skips any padding: in "T  INFO x" the space is at
    // 1 and the level at 3, which leaves "INFO x". For a line without a space the position is npos
    // and substr throws.
    std::vector<std::string> out;
    for (const std::string& line : capture.lines()) {
        const std::size_t level = line.find_first_not_of(' ', line.find(' '));
        out.push_back(line.substr(level));
    }
    return out;
}

// The log target is spelled out here, while the order test passes kDomainPolicyLogTarget to the
// capture. Renaming the target therefore means changing this text too.
std::string event(std::string_view level, std::string_view rest) {
    return std::string(level) + " drelm_acme::server::domain_policy: " + std::string(rest);
}

// What a check answers: "ok", or the error's kind and display text.
std::string verdict(const base::Result<void, AcmeError>& result) {
    if (result) return "ok";
    // The display text brings its own prefix, so the kind seems to appear twice in the expected
    // strings, as in "Malformed: Malformed request: Empty domain name". Comparing both catches a
    // right message under a wrong kind.
    return std::string(AcmeError::name_of(result.error().kind())) + ": " + result.error().to_string();
}

// The value is expected as the client spelled it and the pattern as it was configured, not in the
// normalized form that the two are compared in.
std::string denied(std::string_view value, std::string_view pattern) {
    return "RejectedIdentifier: Rejected identifier: Domain '" + std::string(value) + "' is denied by policy (matches '" +
           std::string(pattern) + "')";
}
// Expected when the allow list has entries but none matches. An empty allow list gives the
// by_default text instead, so the two texts tell a missing entry from a missing configuration.
std::string not_listed(std::string_view value) {
    return "RejectedIdentifier: Rejected identifier: Domain '" + std::string(value) +
           "' is not in the allowed domains list";
}
// Expected when no deny pattern matches and the allow list is empty. The deny list is consulted
// first, so a denied name gets the denied text even when nothing is allowed.
std::string by_default(std::string_view value) {
    return "RejectedIdentifier: Rejected identifier: Domain '" + std::string(value) +
           "' rejected: no allowed domains configured (deny-by-default policy)";
}
// Takes only the detail, because this refusal comes from the name's syntax and mentions no
// pattern.
std::string malformed(std::string_view detail) { return "Malformed: Malformed request: " + std::string(detail); }

// One policy and the names to ask it about. Sharing the policy between several values shows where
// a pattern stops matching, for example at one label against two.
struct PolicyCase {
    Patterns allowed;
    Patterns denied;
    std::vector<std::pair<std::string, std::string>> values;  // value, verdict
};

// Builds the policy once per case and runs each value through check_domain_policy as a DNS
// identifier. The expectations do not abort, so one run reports all wrong verdicts.
void expect_verdicts(const std::vector<PolicyCase>& cases) {
    for (const PolicyCase& c : cases) {
        const DomainPolicy policy(c.allowed, c.denied);
        for (const auto& [value, expected] : c.values) {
            // Each case fails on the same source line, so the trace is what identifies the lists
            // and the value behind a failure.
            SCOPED_TRACE("allowed " + ::testing::PrintToString(c.allowed) + ", denied " +
                         ::testing::PrintToString(c.denied) + ", value " + value);
            EXPECT_EQ(verdict(check_domain_policy(dns(value), policy)), expected);
        }
    }
}

// Fixes the three pattern forms. A plain pattern matches that name alone, "*.example.com" matches
// exactly one more label, and "**.example.com" matches the base and any depth below it. Thus
// a.b.example.com fails the second form and passes the third, while aexample.com fails the third
// because the suffix must begin at a label boundary.
TEST(DomainPolicy, PatternFormsDenyBeforeAllowAndDenyByDefault) {
    expect_verdicts({
        {{}, {"example.com"}, {{"example.com", denied("example.com", "example.com")}, {"other.org", by_default("other.org")}}},
        {{}, {}, {{"example.com", by_default("example.com")}}},
        {{"example.com"},
         {},
         {{"Example.COM", "ok"}, {"shop.example.com", not_listed("shop.example.com")}, {"*.example.com", "ok"}}},
        {{"other.org"}, {}, {{"Shop.Example.COM", not_listed("Shop.Example.COM")}}},
        {{"*.example.com"},
         {},
         {{"a.example.com", "ok"},
          {"A.Example.Com", "ok"},
          {"example.com", not_listed("example.com")},
          {"a.b.example.com", not_listed("a.b.example.com")},
          {"*.example.com", "ok"},
          {"*.b.example.com", "ok"}}},  // judged by its base name, which the pattern matches
        {{"**.example.com"},
         {},
         {{"example.com", "ok"},
          {"a.example.com", "ok"},
          {"a.b.example.com", "ok"},
          {"*.a.example.com", "ok"},
          {"aexample.com", not_listed("aexample.com")}}},
        {{"**"}, {}, {{"anything.example", "ok"}, {"*.anything.example", "ok"}}},
        // "*" alone is no wildcard; upper-case patterns compare without case.
        {{"*"}, {}, {{"a.example.com", not_listed("a.example.com")}}},
        {{"*.EXAMPLE.com"}, {}, {{"a.example.com", "ok"}}},
        // Deny wins, and the first deny pattern that matches is named as configured.
        {{"**.example.com"},
         {"**.Example.com", "bad.example.com"},
         {{"bad.example.com", denied("bad.example.com", "**.Example.com")}}},
        {{"**.example.com"}, {"bad.example.com"}, {{"Bad.Example.com", denied("Bad.Example.com", "bad.example.com")}, {"good.example.com", "ok"}}},
        {{"**"}, {"*.example.com"}, {{"a.example.com", denied("a.example.com", "*.example.com")}, {"a.b.example.com", "ok"}, {"example.com", "ok"}}},
        {{"**"}, {"**.example.com"}, {{"a.example.com", denied("a.example.com", "**.example.com")}, {"*.example.com", denied("*.example.com", "**.example.com")}}},
    });
}

// A wildcard is refused by a deny pattern that matches its base name or any name it covers (one
// label over the base); allow patterns judge it by its base name, or a "*." pattern equal to it.
TEST(DomainPolicy, WildcardIsDeniedWhenAnyNameItCoversIsDenied) {
    // A deny pattern is tested against more than the base name. With bad.example.com denied,
    // "*.example.com" has the base example.com, which does not match, but it covers
    // bad.example.com and is refused. With "*.com" denied, the base example.com is one label over
    // com and matches, whereas "*.a.example.com" has the base a.example.com, two labels over com,
    // and passes.
    expect_verdicts({
        {{"**"}, {"*.s.example"}, {{"*.s.example", denied("*.s.example", "*.s.example")}, {"a.s.example", denied("a.s.example", "*.s.example")}, {"*.t.example", "ok"}}},
        {{"**"},
         {"bad.example.com"},
         {{"*.example.com", denied("*.example.com", "bad.example.com")},
          {"*.bad.example.com", denied("*.bad.example.com", "bad.example.com")},
          {"*.good.example.com", "ok"},
          {"good.example.com", "ok"},
          {"*.com", malformed("Domain name must have at least two labels")}}},
        {{"**"}, {"**.bad.example.com"}, {{"*.example.com", denied("*.example.com", "**.bad.example.com")}, {"*.other.com", "ok"}}},
        // Names the wildcard does not cover: two labels down, or a wildcard one label down.
        {{"**"}, {"a.bad.example.com", "*.bad.example.com"}, {{"*.example.com", "ok"}, {"*.bad.example.com", denied("*.bad.example.com", "a.bad.example.com")}}},
        {{"**"}, {"example.com"}, {{"*.example.com", denied("*.example.com", "example.com")}}},
        {{"**"}, {"*.com"}, {{"*.example.com", denied("*.example.com", "*.com")}, {"*.a.example.com", "ok"}}},
        {{"**"}, {"**.com"}, {{"*.example.com", denied("*.example.com", "**.com")}}},
        // A deny pattern whose first label is no host name label still names a covered name.
        {{"**"}, {"foo_bar.example.com"}, {{"*.example.com", denied("*.example.com", "foo_bar.example.com")}}},
        // Patterns that cannot match a name in its normal form refuse nothing.
        {{"**"}, {"example.com.", "**.", "*.", "*"}, {{"*.example.com", "ok"}, {"example.com", "ok"}}},
        // Allow: by base name, or by the equal "*." pattern, as before.
        {{"*.example.com"}, {}, {{"*.example.com", "ok"}, {"*.a.example.com", "ok"}, {"*.a.b.example.com", not_listed("*.a.b.example.com")}}},
        {{"example.com"}, {}, {{"*.example.com", "ok"}, {"*.a.example.com", not_listed("*.a.example.com")}}},
    });
}

// Names and patterns meet in one form: U-labels and A-labels, the other full stops and
// full-width letters all mean the plain name.
TEST(DomainPolicy, SpellingsOfOneNameAreOneName) {
    // The literals are split after some escapes because a hex escape in C++ takes every hex digit
    // that follows. Joined up, the "e" of "example" or the "c" of "com" would become part of the
    // preceding byte's escape.
    const std::string ideographic = "bad\xe3\x80\x82""example.com";                // U+3002
    const std::string fullwidth_stops = "bad\xef\xbc\x8e""example\xef\xbd\xa1""com";  // U+FF0E, U+FF61
    const std::string fullwidth_letters = "\xef\xbc\xa2\xef\xbc\xa1\xef\xbc\xa4.example.com";  // ＢＡＤ
    // Normalization applies to both sides: the odd spelling stands in the value in some cases and
    // in the pattern in others, and the verdict still quotes each as it was given. The last case
    // shows that "ß" keeps an A-label of its own, so a pattern for faß.de does not match fass.de.
    expect_verdicts({
        {{"**"},
         {"bad.example.com"},
         {{ideographic, denied(ideographic, "bad.example.com")},
          {fullwidth_stops, denied(fullwidth_stops, "bad.example.com")},
          {fullwidth_letters, denied(fullwidth_letters, "bad.example.com")},
          {"*." + fullwidth_stops, denied("*." + fullwidth_stops, "bad.example.com")},
          {"good\xe3\x80\x82""example.com", "ok"}}},
        {{"**"}, {"\xef\xbd\x82\xef\xbd\x81\xef\xbd\x84\xe3\x80\x82""Example.com"}, {{"bad.example.com", denied("bad.example.com", "\xef\xbd\x82\xef\xbd\x81\xef\xbd\x84\xe3\x80\x82""Example.com")}}},
        {{"bücher.example"}, {}, {{"xn--bcher-kva.example", "ok"}, {"BÜCHER.example", "ok"}, {"bucher.example", not_listed("bucher.example")}}},
        {{"XN--BCHER-KVA.example"}, {}, {{"bücher.example", "ok"}}},
        {{"**"}, {"**.bücher.example"}, {{"shop.xn--bcher-kva.example", denied("shop.xn--bcher-kva.example", "**.bücher.example")}}},
        {{"*.faß.de"}, {}, {{"a.xn--fa-hia.de", "ok"}, {"a.fass.de", not_listed("a.fass.de")}}},
    });
}

// Values with no normal form are refused with the syntax check's reason, whatever the lists.
TEST(DomainPolicy, NamesWithoutANormalFormAreRefused) {
    // The first policy allows every valid name, so these refusals can come only from the name
    // itself. In the second the allow pattern equals the value, trailing dot included, and the
    // value is still malformed; nor does that pattern admit example.com. An underscore is refused
    // in a requested name, although a deny pattern may contain one.
    expect_verdicts({
        {{"**"},
         {},
         {{"example.com.", malformed("Domain name must not start or end with a dot")},
          {"example.com\xe3\x80\x82", malformed("Domain name must not start or end with a dot")},
          {"foo_bar.example.com", malformed("Invalid character in domain label: foo_bar")},
          {"", malformed("Empty domain name")},
          {"xn--zz.example", malformed("Invalid internationalized domain name: xn--zz.example")}}},
        {{"example.com."}, {}, {{"example.com.", malformed("Domain name must not start or end with a dot")}, {"example.com", not_listed("example.com")}}},
    });
}

// The deny pattern "**" would refuse any DNS name, so passing shows that the lists were not
// consulted. The upper-case "DNS" case pins the exact comparison of the type, and the logged value
// keeps its case because no normalization takes place.
TEST(DomainPolicy, IdentifiersOfOtherTypesPassWhateverTheListsHold) {
    // The capture has to be open before the checks run, since the lines they write are what is
    // compared.
    state::testing::LogCapture capture;
    const DomainPolicy policy({}, {"**"});
    EXPECT_THAT(check_domain_policy({"ip", "192.0.2.7"}, policy), IsOk());
    EXPECT_THAT(check_domain_policy({"DNS", "Example.COM"}, policy), IsOk());
    EXPECT_THAT(events(capture),
                ElementsAre(event("DEBUG", "Domain policy: non-DNS identifier, bypassing checks identifier.type_=ip "
                                           "identifier.value=192.0.2.7"),
                            event("DEBUG", "Domain policy: non-DNS identifier, bypassing checks identifier.type_=DNS "
                                           "identifier.value=Example.COM")));
}

// Pins the text, level, order and fields of each line. The domain field shows the name as
// requested, while base_domain shows it without a leading "*.", in lower case and with A-labels. A
// denial by pattern ends before the deny-list-passed line, and a name with no normal form logs a
// single warning and no evaluating line.
TEST(DomainPolicy, EveryDecisionIsLoggedWithItsFields) {
    // The lines are the complete expected output for one check, in the order written.
    struct LogCase {
        Patterns allowed, denied;
        std::string value;
        std::vector<std::string> lines;
    };
    // The field format matters in the expected text: a domain containing a space is quoted, as in
    // the last case, and a plain one is not, while entries of a pattern list are quoted in any
    // case.
    const std::vector<LogCase> cases = {
        {{"other.org", "**.Example.com"},
         {"bad.example.com"},
         "Shop.Example.COM",
         {event("INFO", "Domain policy: evaluating identifier domain=Shop.Example.COM base_domain=shop.example.com "
                        "is_wildcard=false"),
          event("DEBUG", "Domain policy: passed deny-list check (no matches) domain=Shop.Example.COM "
                         "deny_patterns=[\"bad.example.com\"]"),
          event("INFO", "Domain policy: ALLOWED — matched allow-list pattern domain=Shop.Example.COM "
                        "matched_allow_pattern=**.Example.com")}},
        {{"**"},
         {"bad.example.com"},
         "*.Example.com",
         {event("INFO", "Domain policy: evaluating identifier domain=*.Example.com base_domain=example.com "
                        "is_wildcard=true"),
          event("WARN", "Domain policy: DENIED — matched deny-list pattern domain=*.Example.com "
                        "matched_deny_pattern=bad.example.com")}},
        {{},
         {},
         "bücher.example",
         {event("INFO", "Domain policy: evaluating identifier domain=bücher.example base_domain=xn--bcher-kva.example "
                        "is_wildcard=false"),
          event("DEBUG", "Domain policy: passed deny-list check (no matches) domain=bücher.example deny_patterns=[]"),
          event("WARN", "Domain policy: DENIED — no allowed domains configured (deny-by-default) domain=bücher.example")}},
        {{"a.example", "*.b example"},
         {},
         "c.example",
         {event("INFO", "Domain policy: evaluating identifier domain=c.example base_domain=c.example is_wildcard=false"),
          event("DEBUG", "Domain policy: passed deny-list check (no matches) domain=c.example deny_patterns=[]"),
          event("WARN", "Domain policy: DENIED — no matching allow-list pattern domain=c.example "
                        "allow_patterns=[\"a.example\", \"*.b example\"]")}},
        {{"**"},
         {},
         "a b.example",
         {event("WARN", "Domain policy: DENIED — not a valid DNS name domain=\"a b.example\" "
                        "error=\"Malformed request: Invalid character in domain label: a b\"")}},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.value);
        // A new capture for each case keeps the lines of earlier cases out of the comparison.
        state::testing::LogCapture capture;
        (void)check_domain_policy(dns(c.value), DomainPolicy(c.allowed, c.denied));
        // Matches the full sequence, so an additional line fails the test as a missing one does.
        EXPECT_THAT(events(capture), ElementsAreArray(c.lines));
    }
}

// An order is checked identifier by identifier in the order given, and the first refusal becomes
// the answer for the whole order. Both names in the first block would be refused, so the verdict
// shows which one was reached first.
TEST(DomainPolicy, OrderStopsAtTheFirstRefusal) {
    const DomainPolicy policy({"**.example.com"}, {"bad.example.com"});
    {
        state::testing::LogCapture capture;
        const std::vector<Identifier> order = {dns("bad.example.com"), dns("other.org")};
        EXPECT_EQ(verdict(check_order_domain_policy(order, policy)), denied("bad.example.com", "bad.example.com"));
        // The exact list proves the early stop: there is no evaluating line for other.org and no
        // approval line.
        EXPECT_THAT(events(capture),
                    ElementsAre(event("INFO", "Domain policy: checking order (2 identifiers) "
                                              "requested_domains=[\"bad.example.com\", \"other.org\"]"),
                                event("INFO", "Domain policy: evaluating identifier domain=bad.example.com "
                                              "base_domain=bad.example.com is_wildcard=false"),
                                event("WARN", "Domain policy: DENIED — matched deny-list pattern "
                                              "domain=bad.example.com matched_deny_pattern=bad.example.com")));
    }
    {
        state::testing::LogCapture capture;
        // The spaces around the address check that a non-DNS value is logged untouched. It passes
        // although the allow list names only example.com, because the lists apply to DNS
        // identifiers.
        const std::vector<Identifier> order = {{"ip", " 192.0.2.7 "}, dns("A.example.com")};
        EXPECT_THAT(check_order_domain_policy(order, policy), IsOk());
        const auto lines = events(capture);
        // Must abort on an empty list, since front() and back() below would be undefined.
        ASSERT_FALSE(lines.empty());
        // Only the first and last lines are compared here; the lines each identifier writes
        // between them are pinned by the tests of single checks.
        EXPECT_EQ(lines.front(), event("INFO", "Domain policy: checking order (2 identifiers) "
                                               "requested_domains=[\" 192.0.2.7 \", \"A.example.com\"]"));
        EXPECT_EQ(lines.back(), event("INFO", "Domain policy: order APPROVED — all identifiers passed "
                                              "requested_domains=[\" 192.0.2.7 \", \"A.example.com\"]"));
    }
    // Covers the count's wording, where one identifier takes the singular and zero the plural. An
    // order without identifiers is approved, because nothing in it is refused.
    for (const auto& [order, count] : std::vector<std::pair<std::vector<Identifier>, std::string>>{
             {{}, "0 identifiers"}, {{dns("a.example.com")}, "1 identifier"}}) {
        state::testing::LogCapture capture;
        EXPECT_THAT(check_order_domain_policy(order, policy), IsOk());
        // The prefix ends at the opening bracket, so the count is checked without repeating the
        // list of names.
        EXPECT_TRUE(capture.count_starting(base::log::Level::Info, kDomainPolicyLogTarget,
                                           "Domain policy: checking order (" + count + ") requested_domains=["));
        EXPECT_TRUE(capture.count_starting(base::log::Level::Info, kDomainPolicyLogTarget,
                                           "Domain policy: order APPROVED — all identifiers passed"));
    }
    // With both lists empty the check still runs and refuses every DNS name.
    const std::vector<Identifier> one = {dns("a.example.com")};
    EXPECT_EQ(verdict(check_order_domain_policy(one, DomainPolicy())), by_default("a.example.com"));
}

// Calls the matcher directly, without the lists or the syntax check. The name has to arrive in
// normal form already; the pattern may be in any case or use U-labels.
TEST(DomainMatchesPattern, NameInNormalFormAgainstEachPatternForm) {
    struct MatchCase {
        std::string name, pattern;
        bool matches;
    };
    // A lone "*" is compared as plain text, so it matches the name "*" and nothing longer. The
    // patterns "**." and "*." have no base name after the dot and match nothing, and a trailing
    // dot on a plain pattern keeps it from matching.
    const std::vector<MatchCase> cases = {
        {"a.example.com", "**", true},           {"*", "*", true},
        {"a.example.com", "*", false},           {"example.com", "**.example.com", true},
        {"a.b.example.com", "**.EXAMPLE.com", true}, {"aexample.com", "**.example.com", false},
        {"a.example.com", "*.example.com", true}, {"example.com", "*.example.com", false},
        {"a.b.example.com", "*.example.com", false}, {"example.com", "Example.COM", true},
        {"example.com", "example.com.", false},  {"xn--bcher-kva.example", "BÜCHER.example", true},
        {"a.example.com", "**.", false},         {"a.example.com", "*.", false},
    };
    // Both strings are printed on failure because the table shares a single expectation.
    for (const MatchCase& c : cases)
        EXPECT_EQ(domain_matches_pattern(c.name, c.pattern), c.matches) << c.name << " / " << c.pattern;
}

TEST(ContactPolicy, LooksOnlyAtTheShapeOfTheDomain) {
    state::testing::LogCapture capture;
    EXPECT_THAT(check_contact_policy("Admin@Example.COM"), IsOk());
    EXPECT_THAT(check_contact_policy("a@b@c.example"), IsOk());  // split at the first "@"
    EXPECT_THAT(events(capture),
                ElementsAre(event("INFO", "Contact policy: email accepted (domain policy does not constrain contacts) "
                                          "email=Admin@Example.COM email_domain=example.com"),
                            event("INFO", "Contact policy: email accepted (domain policy does not constrain contacts) "
                                          "email=a@b@c.example email_domain=b@c.example")));

    // None of these has a dot after an "@". The messages quote the lower-cased domain, and the
    // accented letter shows that lower-casing reaches beyond ASCII. With no "@" there is no domain
    // to quote, so the address itself is given.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"admin", "InvalidContact: Invalid contact: Invalid email address (no @ symbol): admin"},
        {"admin@LocalHost", "InvalidContact: Invalid contact: Invalid email domain 'localhost': must be a fully qualified domain"},
        {"admin@ÉXAMPLE", "InvalidContact: Invalid contact: Invalid email domain 'éxample': must be a fully qualified domain"},
        {"admin@", "InvalidContact: Invalid contact: Invalid email domain '': must be a fully qualified domain"},
    };
    for (const auto& [email, expected] : refused) EXPECT_EQ(verdict(check_contact_policy(email)), expected) << email;
}

}  // namespace
}  // namespace drelm::acme::engine
