/*
 * Pins down how an authorization is created, which status changes it permits and when it takes a
 * challenge response. Creation is tested from a fixed time, where the expiry can be compared to
 * the nanosecond, and from the system clock, where it can only be bracketed. The rule tests build
 * one authorization, overwrite its status in place and pass in the moment to judge by, so expiry
 * is tested without waiting. The list of statuses ties these tests together, as its order also
 * gives the rows and columns of the transition table.
 */
#include "acme/engine/authorization.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

namespace drelm::acme::engine {
namespace {

using base::UtcTime;
using enum AuthorizationStatus;

// The third group must start with the version digit 4 and the fourth with one of 8, 9, a or b, the
// variant. MatchesRegex compares the whole string, so no anchors are needed.
constexpr const char* kUuidV4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The order matters: the text list, the finished check and both axes of the transition table use
// positions in this array. Moving an entry means changing all of them.
constexpr AuthorizationStatus kAll[] = {Pending, Valid, Invalid, Deactivated, Expired, Revoked};

TEST(AuthorizationTexts, EveryStatusHasItsTextAndReadsBack) {
    const std::string_view texts[] = {"pending", "valid", "invalid", "deactivated", "expired", "revoked"};
    for (std::size_t i = 0; i < std::size(kAll); ++i) {
        EXPECT_EQ(to_string(kAll[i]), texts[i]);
        // Comparing an optional with a plain value is false when the optional is empty, so a text
        // that isn't recognized fails here too.
        EXPECT_EQ(authorization_status_from_string(texts[i]), kAll[i]);
        // Every status after valid is finished.
        EXPECT_EQ(is_finished(kAll[i]), i > 1) << texts[i];
    }
    // Reading is case-sensitive, and "processing" is a text for challenges, not for
    // authorizations.
    EXPECT_FALSE(authorization_status_from_string("Valid"));
    EXPECT_FALSE(authorization_status_from_string("processing"));
}

TEST(Authorization, ANewOneIsPendingForSevenDaysAndMarksWildcardsOnly) {
    // The odd nanoseconds show that the expiry keeps the fraction of the creation time.
    const UtcTime now = UtcTime::from_unix(1'740'824'430, 123'456'789);
    const struct {
        std::string_view value;
        // A name without the "*." prefix leaves the flag unset instead of false. The prefix alone
        // is enough, but "*" without a dot or a star further in is not.
        std::optional<bool> wildcard;
    } cases[] = {
        {"*.shop.example", true}, {"*.", true},       {"*", std::nullopt},
        {"*shop.example", std::nullopt}, {"shop.example", std::nullopt}, {"a.*.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const Authorization a = Authorization::create_at(now, "id-1", {"dns", std::string(c.value)}, "order-1", "acct-1");
        EXPECT_EQ(a.wildcard, c.wildcard) << c.value;
        EXPECT_EQ(a.identifier, (Identifier{"dns", std::string(c.value)}));
        EXPECT_EQ(a.status, Pending);
        // Seven days are 7 * 86,400 = 604,800 seconds, so the expiry is at 1,741,429,230 with the
        // same fraction.
        EXPECT_EQ(a.expires, UtcTime::from_unix(1'740'824'430 + 604'800, 123'456'789));
        EXPECT_TRUE(a.challenges.empty());
        EXPECT_EQ(a.order_id, "order-1");
        EXPECT_EQ(a.account_id, "acct-1");
        EXPECT_FALSE(a.is_preauthorization());
    }
    // An empty order id is what makes it a preauthorization.
    EXPECT_TRUE(Authorization::create_at(now, "id-2", {"dns", "a.example"}, "", "acct-1").is_preauthorization());

    // The clock is read before and after the creation, so the unknown creation time lies between
    // the two readings and the expiry between both plus seven days.
    const UtcTime before = UtcTime::now();
    const Authorization fresh = Authorization::create({"ip", "192.0.2.1"}, "", "acct-1");
    EXPECT_TRUE(std::regex_match(fresh.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_GE(fresh.expires, before + std::chrono::seconds(604'800));
    EXPECT_LE(fresh.expires, UtcTime::now() + std::chrono::seconds(604'800));
}

TEST(Authorization, CreatedWithChallengesItHoldsTheOfferedOnesUnderItsOwnId) {
    const struct {
        Identifier identifier;
        std::vector<ChallengeType> types;
    } cases[] = {
        {{"dns", "shop.example"}, {ChallengeType::Http01, ChallengeType::Dns01, ChallengeType::TlsAlpn01}},
        {{"dns", "*.shop.example"}, {ChallengeType::Dns01}},
        {{"ip", "192.0.2.1"}, {ChallengeType::Http01, ChallengeType::TlsAlpn01}},
    };
    for (const auto& c : cases) {
        const Authorization a = Authorization::create_with_challenges(c.identifier, "order-1", "acct", "https://ca.example");
        std::vector<ChallengeType> types;
        std::set<std::string> tokens;
        // Starts with the authorization's own id, so a challenge that reused it would fail the
        // insertion check below.
        std::set<std::string> ids{a.id};
        EXPECT_THAT(a.id, ::testing::MatchesRegex(kUuidV4));
        for (const Challenge& challenge : a.challenges) {
            types.push_back(challenge.type);
            tokens.insert(challenge.token);
            // Ids and tokens all come from one read of the random source: none shares its bytes.
            EXPECT_THAT(challenge.id, ::testing::MatchesRegex(kUuidV4));
            EXPECT_TRUE(ids.insert(challenge.id).second) << challenge.id;
            // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, with no "="
            // padding.
            EXPECT_THAT(challenge.token, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
            EXPECT_EQ(challenge.authz_id, a.id);
            EXPECT_EQ(challenge.url, "https://ca.example/chall/" + challenge.id);
            EXPECT_EQ(challenge.status, ChallengeStatus::Pending);
        }
        // Comparing vectors checks the offer order as well as the types.
        EXPECT_EQ(types, c.types) << c.identifier.value;
        EXPECT_EQ(tokens.size(), c.types.size());  // every challenge its own token
    }
}

TEST(AuthorizationStatusChanges, FinishedIsFinalAndValidComesOnlyFromPendingBeforeExpiry) {
    const UtcTime created = UtcTime::from_unix(1'740'824'430);
    Authorization a = Authorization::create_at(created, "id", {"dns", "a.example"}, "o", "acct");
    const UtcTime before_expiry = a.expires - std::chrono::seconds(1);

    // allowed[from][to] before expiry
    const bool allowed[6][6] = {
        //            pend   valid  inval  deact  expir  revok
        /* pending */ {true, true, true, true, true, false},
        /* valid   */ {false, true, false, true, true, true},
        /* invalid */ {false, false, true, false, false, false},
        /* deact.  */ {false, false, false, true, false, false},
        /* expired */ {false, false, false, false, true, false},
        /* revoked */ {false, false, false, false, false, true},
    };
    for (std::size_t from = 0; from < 6; ++from) {
        // Written directly, so that every row starts from its status without needing a permitted
        // path to it.
        a.status = kAll[from];
        for (std::size_t to = 0; to < 6; ++to) {
            EXPECT_EQ(may_change_status(a, kAll[to], before_expiry), allowed[from][to])
                << to_string(kAll[from]) << " -> " << to_string(kAll[to]);
        }
    }

    // At its expiry a pending authorization may still become valid, a nanosecond later not.
    a.status = Pending;
    EXPECT_TRUE(may_change_status(a, Valid, a.expires));
    EXPECT_FALSE(may_change_status(a, Valid, a.expires + std::chrono::nanoseconds(1)));
    // Passing the expiry closes only the way to valid; deactivating or expiring a pending
    // authorization still works an hour later.
    EXPECT_TRUE(may_change_status(a, Deactivated, a.expires + std::chrono::hours(1)));
    EXPECT_TRUE(may_change_status(a, Expired, a.expires + std::chrono::hours(1)));
    // A valid one stays valid after its expiry (nothing changes).
    a.status = Valid;
    EXPECT_TRUE(may_change_status(a, Valid, a.expires + std::chrono::hours(1)));
}

TEST(AcceptsChallengeResponse, OnlyPendingAndNotPastItsExpiry) {
    // The expiry falls in January 1970, so the checks pass only if the time handed in decides and
    // not the system clock.
    Authorization a = Authorization::create_at(UtcTime::from_unix(1'000'000), "id", {"dns", "a.example"}, "o", "acct");
    for (AuthorizationStatus status : kAll) {
        a.status = status;
        EXPECT_EQ(accepts_challenge_response(a, a.expires - std::chrono::hours(1)), status == Pending) << to_string(status);
        // The expiry itself still counts as in time. A valid authorization is refused here
        // although it may "change" to valid.
        EXPECT_EQ(accepts_challenge_response(a, a.expires), status == Pending) << to_string(status);
        EXPECT_FALSE(accepts_challenge_response(a, a.expires + std::chrono::nanoseconds(1))) << to_string(status);
    }
}

}  // namespace
}  // namespace drelm::acme::engine
