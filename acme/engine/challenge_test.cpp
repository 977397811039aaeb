/*
 * Pins down the challenge code's visible results: text forms, creation, JSON output, the types
 * offered for an identifier, key authorizations and insert rows. Most tests walk a table of inputs
 * whose expected results are written out as literals, so a changed word, member order or digit
 * count shows up as a failed comparison. The JSON tests start from one helper that fixes the id
 * and token, while the creation test takes random values and checks only their shape and that they
 * differ. The tests share constants but no mutable state, so they can run in any order.
 */
#include "acme/engine/challenge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/testing/result_matchers.hpp"

namespace drelm::acme::engine {
namespace {

using base::UtcTime;
using base::testing::IsErr;
using base::testing::IsOk;

// The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
// variant bits. The pattern needs no anchors because regex_match accepts only a match of the whole
// string. Upper-case hex digits fail.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// 2025-03-01T10:20:30Z
constexpr std::int64_t kSomeSecond = 1'740'824'430;

TEST(ChallengeTexts, EveryTypeAndStatusHasItsTextAndReadsBack) {
    const std::pair<ChallengeType, std::string_view> types[] = {
        {ChallengeType::Http01, "http-01"}, {ChallengeType::Dns01, "dns-01"}, {ChallengeType::TlsAlpn01, "tls-alpn-01"}};
    // Each pair is checked in both directions, so a text that can be written but not read back
    // fails here.
    for (const auto& [type, text] : types) {
        EXPECT_EQ(to_string(type), text);
        EXPECT_EQ(challenge_type_from_string(text), type);
    }
    const std::pair<ChallengeStatus, std::string_view> statuses[] = {{ChallengeStatus::Pending, "pending"},
                                                                     {ChallengeStatus::Processing, "processing"},
                                                                     {ChallengeStatus::Valid, "valid"},
                                                                     {ChallengeStatus::Invalid, "invalid"}};
    for (const auto& [status, text] : statuses) {
        EXPECT_EQ(to_string(status), text);
        EXPECT_EQ(challenge_status_from_string(text), status);
    }
    // Reading is exact: other case, a missing hyphen, empty text, an unknown suffix and a trailing
    // space all give no value rather than a nearest match.
    for (std::string_view other : {"HTTP-01", "http01", "", "tls-alpn-02", "dns-01 "}) {
        EXPECT_FALSE(challenge_type_from_string(other)) << other;
    }
    for (std::string_view other : {"Pending", "ready", ""}) EXPECT_FALSE(challenge_status_from_string(other)) << other;
}

TEST(Challenge, ANewChallengeIsPendingUnderAFreshIdWithAFreshTokenAndItsUrl) {
    // Sets drop duplicates, so after 50 rounds a size of 50 proves that no token and no id came up
    // twice.
    std::set<std::string> tokens, ids;
    for (int i = 0; i < 50; ++i) {
        const Challenge c = Challenge::create(ChallengeType::Dns01, "authz-1", "https://ca.example:8443/acme");
        EXPECT_TRUE(std::regex_match(c.id, kUuidV4)) << c.id;
        EXPECT_EQ(c.url, "https://ca.example:8443/acme/chall/" + c.id);
        EXPECT_EQ(c.type, ChallengeType::Dns01);
        EXPECT_EQ(c.status, ChallengeStatus::Pending);
        EXPECT_EQ(c.authz_id, "authz-1");
        EXPECT_FALSE(c.validated);
        EXPECT_FALSE(c.error);
        // 32 random bytes: 43 characters of the URL-safe alphabet, no padding.
        EXPECT_EQ(c.token.size(), 43u);
        EXPECT_EQ(c.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << c.token;
        tokens.insert(c.token);
        ids.insert(c.id);
    }
    EXPECT_EQ(tokens.size(), 50u);
    EXPECT_EQ(ids.size(), 50u);
    // The base URL is used as written.
    EXPECT_EQ(Challenge::create_with("c1", "t", ChallengeType::Http01, "a", "https://ca.example/").url,
              "https://ca.example//chall/c1");
}

// The fraction takes the shortest of three, six or nine digits that loses nothing. 100'000'000 ns
// gives .100 and not .1, 1'000 ns needs six digits and gives .000001, and 120'000'010 ns needs all
// nine because of its last 10 ns.
TEST(AcmeTimeText, FractionOnlyWhenNotZeroWithThreeSixOrNineDigits) {
    const struct {
        std::int64_t nanos;
        std::string_view text;
    } cases[] = {
        {0, "2025-03-01T10:20:30Z"},
        {250'000'000, "2025-03-01T10:20:30.250Z"},
        {1'000'000, "2025-03-01T10:20:30.001Z"},
        {100'000'000, "2025-03-01T10:20:30.100Z"},
        {1'000, "2025-03-01T10:20:30.000001Z"},
        {123'456'000, "2025-03-01T10:20:30.123456Z"},
        {1, "2025-03-01T10:20:30.000000001Z"},
        {999'999'999, "2025-03-01T10:20:30.999999999Z"},
        {120'000'010, "2025-03-01T10:20:30.120000010Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(acme_time_text(UtcTime::from_unix(kSomeSecond, c.nanos)), c.text);
    // A leap day in a century year: 2000 divides by 400, so 29 February exists. The omitted
    // nanoseconds also show that whole seconds print without a fraction.
    EXPECT_EQ(acme_time_text(UtcTime::from_unix(951'782'400)), "2000-02-29T00:00:00Z");
}

// Builds a challenge with a fixed id and token so that the expected JSON can be spelled out. The
// status is assigned directly, with no transition, so callers must set validated or error
// themselves when a case needs them.
Challenge sample(ChallengeType type, ChallengeStatus status) {
    Challenge c = Challenge::create_with("0b1c8a4e-3f52-4d1e-9a7b-6c2d8e9f0a1b", "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0",
                                         type, "authz-1", "https://ca.example");
    c.status = status;
    return c;
}

TEST(Challenge, SerializeWritesTheMembersInOrderAndNeverANull) {
    // These fragments repeat the id and token given in sample(); changing either value there means
    // changing it here too.
    const std::string url = R"("url":"https://ca.example/chall/0b1c8a4e-3f52-4d1e-9a7b-6c2d8e9f0a1b")";
    const std::string token = R"("token":"LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0")";
    const state::Problem failed{"urn:ietf:params:acme:error:connection", "Challenge validation failed", 400, {}};
    // The quotes and the newline in the detail must come out as \" and \n in the JSON. The list
    // holds one entry, so a subproblems member is expected, whereas the empty list in the problem
    // above must leave that member out.
    const state::Problem with_subproblem{
        "urn:ietf:params:acme:error:caa",
        "CAA \"forbids\"\n",
        403,
        std::vector<state::Subproblem>{{"urn:ietf:params:acme:error:caa", "no", state::Identifier{"dns", "a.example"}}}};

    struct Case {
        std::string_view name;
        Challenge challenge;
        std::string json;
    };
    std::vector<Case> cases;
    cases.push_back({"fresh http-01", sample(ChallengeType::Http01, ChallengeStatus::Pending),
                     R"({"type":"http-01",)" + url + R"(,"status":"pending",)" + token + "}"});
    {
        Challenge c = sample(ChallengeType::Dns01, ChallengeStatus::Valid);
        c.validated = UtcTime::from_unix(kSomeSecond, 250'000'000);
        cases.push_back({"valid dns-01", c,
                         R"({"type":"dns-01",)" + url + R"(,"status":"valid",)" + token +
                             R"(,"validated":"2025-03-01T10:20:30.250Z"})"});
    }
    {
        Challenge c = sample(ChallengeType::TlsAlpn01, ChallengeStatus::Invalid);
        c.error = failed;
        cases.push_back({"invalid tls-alpn-01", c,
                         R"({"type":"tls-alpn-01",)" + url + R"(,"status":"invalid",)" + token +
                             R"(,"error":{"type":"urn:ietf:params:acme:error:connection",)"
                             R"("detail":"Challenge validation failed","status":400}})"});
    }
    {
        // Valid again after a failure: the old error stays beside the new time.
        Challenge c = sample(ChallengeType::Http01, ChallengeStatus::Valid);
        // With no nanoseconds given, the expected time ends in 30Z, unlike the .250Z of the
        // earlier valid case.
        c.validated = UtcTime::from_unix(kSomeSecond);
        c.error = with_subproblem;
        cases.push_back({"validated and error", c,
                         R"({"type":"http-01",)" + url + R"(,"status":"valid",)" + token +
                             R"(,"validated":"2025-03-01T10:20:30Z","error":{"type":"urn:ietf:params:acme:error:caa",)"
                             R"("detail":"CAA \"forbids\"\n","status":403,"subproblems":[{"type":)"
                             R"("urn:ietf:params:acme:error:caa","detail":"no","identifier":{"type":"dns",)"
                             R"("value":"a.example"}}]}})"});
    }
    {
        Challenge c = sample(ChallengeType::Http01, ChallengeStatus::Processing);
        c.url = "https://ca.example/x\\y\x01\u00e9";
        cases.push_back({"escaped url", c,
                         R"({"type":"http-01","url":"https://ca.example/x\\y\u0001)"
                         "\u00e9"
                         R"(","status":"processing",)" +
                             token + "}"});
    }

    for (const Case& c : cases) {
        // The buffer starts with a bracket to show that serialize() appends and does not
        // overwrite. A failed serialize ends the whole test, while a wrong text only reports its
        // case by name and lets the loop go on.
        std::string out = "[";
        ASSERT_THAT(c.challenge.serialize(out), IsOk()) << c.name;
        EXPECT_EQ(out, "[" + c.json) << c.name;  // appended to what was there
    }
}

TEST(Challenge, SerializeFailsOnTextThatIsNotUtf8AndLeavesTheBufferAlone) {
    Challenge c = sample(ChallengeType::Http01, ChallengeStatus::Invalid);
    // The octet 0xFF never occurs in UTF-8, so this detail cannot be written as JSON text. It sits
    // in the error, which comes last in the object, so the earlier members are valid when the
    // fault is met.
    c.error = state::Problem{"urn:ietf:params:acme:error:connection", "bad \xff byte", 400, {}};
    std::string out = "kept";
    const auto written = c.serialize(out);
    // This must be an ASSERT: the next line reads error(), which exists only when the call failed.
    ASSERT_THAT(written, IsErr());
    EXPECT_THAT(written.error(), ::testing::HasSubstr("UTF-8"));
    // No part of the object may remain after a failure, so a caller can go on using its buffer.
    EXPECT_EQ(out, "kept");
}

TEST(OfferedChallengeTypes, WildcardsGetDnsOnlyAddressesNoDnsNamesAllThree) {
    using enum ChallengeType;
    // A value counts as a wildcard only if it begins with an asterisk and a dot. So "*." gets
    // dns-01 alone, while "*", "*shop.example" and "a.*.example" are treated like plain names. A
    // type other than dns or ip, such as email, still gets all three.
    const struct {
        Identifier identifier;
        std::vector<ChallengeType> offered;
    } cases[] = {
        {{"dns", "shop.example"}, {Http01, Dns01, TlsAlpn01}},
        {{"dns", "*.shop.example"}, {Dns01}},
        {{"dns", "*."}, {Dns01}},
        {{"dns", "*"}, {Http01, Dns01, TlsAlpn01}},
        {{"dns", "*shop.example"}, {Http01, Dns01, TlsAlpn01}},
        {{"dns", "a.*.example"}, {Http01, Dns01, TlsAlpn01}},
        {{"ip", "192.0.2.7"}, {Http01, TlsAlpn01}},
        {{"ip", "2001:db8::1"}, {Http01, TlsAlpn01}},
        {{"ip", "*.x"}, {Dns01}},  // the wildcard rule comes first
        {{"email", "a@b.example"}, {Http01, Dns01, TlsAlpn01}},
    };
    for (const auto& c : cases) {
        // ElementsAreArray compares the order as well, so the offered types must keep the sequence
        // http-01, dns-01, tls-alpn-01.
        EXPECT_THAT(offered_challenge_types(c.identifier), ::testing::ElementsAreArray(c.offered))
            << c.identifier.type << " " << c.identifier.value;
    }
}

TEST(KeyAuthorization, IsTheTokenADotAndTheStoredThumbprint) {
    // RFC 8555 section 8.3's example.
    EXPECT_EQ(key_authorization("LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0",
                                "9jj91RL5fB_BZD-XAMxI7iWvW9IPm7tK4E8uj17mvYI"),
              "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0.9jj91RL5fB_BZD-XAMxI7iWvW9IPm7tK4E8uj17mvYI");
    // The thumbprint of RFC 7638 section 3.1's key, taken as it is stored.
    EXPECT_EQ(key_authorization("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA",
                                "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"),
              "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(ChallengeInsertRows, OneRowPerChallengeInListOrder) {
    const std::vector<Challenge> challenges = {
        Challenge::create_with("c1", "t1", ChallengeType::Http01, "a", "https://x"),
        Challenge::create_with("c2", "t2", ChallengeType::Dns01, "a", "https://x"),
        Challenge::create_with("c3", "t3", ChallengeType::TlsAlpn01, "a", "https://x"),
    };
    // A row holds the id, the type as text and the token, in that order; the authorization id and
    // the URL are not part of it.
    EXPECT_EQ(challenge_insert_rows(challenges),
              (std::vector<PendingChallengeRow>{{"c1", "http-01", "t1"}, {"c2", "dns-01", "t2"}, {"c3", "tls-alpn-01", "t3"}}));
    EXPECT_TRUE(challenge_insert_rows({}).empty());
}

}  // namespace
}  // namespace drelm::acme::engine
