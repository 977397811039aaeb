#include "acme/engine/authorization_maps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include <fmt/format.h>

#include "base/testing/result_matchers.hpp"

namespace drelm::acme::engine {
namespace {

using base::UtcTime;
using base::testing::HasKind;
using base::testing::IsOk;
using std::chrono::hours;
using std::chrono::seconds;
using Kind = AuthorizationMapsError::Kind;

const UtcTime kNow = UtcTime::from_unix(1'740'824'430);

std::string authz_id(std::size_t i) { return fmt::format("authz-{:07}", i); }

// An authorization with `challenges` challenges of its own, expiring at `expires`.
Authorization authz_with(std::string id, AuthorizationStatus status, UtcTime expires, int challenges = 1,
                         std::string order_id = "order-1", std::string account = "acct-1",
                         Identifier identifier = {"dns", "a.example"}) {
    Authorization a = Authorization::create_at(kNow, id, std::move(identifier), std::move(order_id), std::move(account));
    a.status = status;
    a.expires = expires;
    for (int k = 0; k < challenges; ++k) {
        a.challenges.push_back(Challenge::create_with(fmt::format("{}-c{}", id, k), "token", ChallengeType::Http01, id,
                                                      "https://ca.example"));
    }
    return a;
}

// The clock of the inserts that follow a fill.
const UtcTime kLater = kNow + hours(1);

// Maps holding `held` authorizations (one challenge each), filled at kNow: the first `expired`
// expire before kLater, the next `finished` were made invalid and expire from kLater + 1 hour on,
// one second apart, and the rest are pending and expire kLater + 2 hours. Filled as a server
// fills them: while they were made nothing was finished or expired, so nothing was swept.
AuthorizationMaps filled_maps(std::size_t held, std::size_t finished, std::size_t expired) {
    AuthorizationMaps maps;
    for (std::size_t i = 0; i < held; ++i) {
        UtcTime expires = kLater + hours(2);
        if (i < expired) {
            expires = kNow + seconds(1);
        } else if (i < expired + finished) {
            expires = kLater + hours(1) + seconds(static_cast<std::int64_t>(i));
        }
        maps.insert_authorization_evicting_expired(authz_with(authz_id(i), AuthorizationStatus::Pending, expires), kNow);
    }
    for (std::size_t i = expired; i < expired + finished; ++i) {
        EXPECT_TRUE(maps.set_authorization_status(authz_id(i), AuthorizationStatus::Invalid, kNow).has_value());
    }
    return maps;
}

TEST(AuthorizationMapsSweep, StartsAtTheThresholdTakesAFewExpiredFirstThenTheEarliestFinished) {
    struct Case {
        std::size_t held, finished, expired, after_insert;
    };
    const Case cases[] = {
        {99'999, 30'000, 10, 100'000},   // below the threshold: nothing removed, expired ones too
        {100'000, 30'000, 0, 100'000},   // one finished goes: enough to be below, never a batch
        {100'000, 0, 10, 99'997},        // four of the expired ones, the rest later
        {100'000, 0, 0, 100'001},        // nothing to remove: the maps grow
        {100'010, 20'000, 5, 100'007},   // the four expired ones first, no room left for finished
        {100'003, 20'000, 1, 100'000},   // one expired, then the three finished it takes
        {100'001, 20'000, 2, 100'000},   // the expired ones bring it below: no finished go
    };
    for (const Case& c : cases) {
        AuthorizationMaps maps = filled_maps(c.held, c.finished, c.expired);
        ASSERT_EQ(maps.authorization_count(), c.held);
        maps.insert_authorization_evicting_expired(authz_with("new", AuthorizationStatus::Pending, kLater + hours(3)), kLater);
        EXPECT_EQ(maps.authorization_count(), c.after_insert) << c.held << " " << c.finished << " " << c.expired;
        // Challenges go with their authorization and only with it.
        EXPECT_EQ(maps.challenge_count(), c.after_insert);
        EXPECT_TRUE(maps.get_authorization("new"));
    }

    // The finished ones that stay are those expiring last; their challenges stay with them.
    AuthorizationMaps maps = filled_maps(100'000, 30'000, 0);
    maps.insert_authorization_evicting_expired(authz_with("new", AuthorizationStatus::Pending, kLater + hours(3)), kLater);
    for (std::size_t gone : {0}) {
        EXPECT_FALSE(maps.get_authorization(authz_id(gone))) << gone;
        EXPECT_FALSE(maps.get_challenge(authz_id(gone) + "-c0")) << gone;
    }
    for (std::size_t kept : {1, 29'999, 30'000, 99'999}) {
        EXPECT_TRUE(maps.get_authorization(authz_id(kept))) << kept;
        EXPECT_TRUE(maps.get_challenge(authz_id(kept) + "-c0")) << kept;
    }
}

TEST(AuthorizationMapsSweep, KeepsTheStoreAtTheThresholdByRemovingAFewPerInsert) {
    // A full store with finished and expired ones to spare: each insert removes at most four,
    // so the count never falls far below the threshold nor rises above it, and what goes is the
    // expired ones first, then the finished ones in expiry order.
    AuthorizationMaps maps = filled_maps(100'000, 30'000, 1'000);
    std::size_t lowest = maps.authorization_count();
    std::size_t highest = lowest;
    for (std::size_t i = 0; i < 20'000; ++i) {
        maps.insert_authorization_evicting_expired(
            authz_with(fmt::format("new-{}", i), AuthorizationStatus::Pending, kLater + hours(3)), kLater);
        lowest = std::min(lowest, maps.authorization_count());
        highest = std::max(highest, maps.authorization_count());
    }
    EXPECT_EQ(highest, 100'000u);
    EXPECT_EQ(lowest, 100'000u - 3);
    // 20,000 inserts took the 1,000 expired ones and about 19,000 of the earliest finished.
    for (std::size_t gone : {0, 999, 1'000, 19'990}) EXPECT_FALSE(maps.get_authorization(authz_id(gone))) << gone;
    for (std::size_t kept : {20'010, 30'999, 31'000, 99'999}) EXPECT_TRUE(maps.get_authorization(authz_id(kept))) << kept;
    EXPECT_TRUE(maps.get_authorization("new-19999"));
}

TEST(AuthorizationMapsSweep, EveryInsertSweepsAgainWhileFullOfLiveAuthorizations) {
    AuthorizationMaps maps = filled_maps(100'000, 0, 0);
    for (int i = 0; i < 3; ++i) {
        maps.insert_authorization_evicting_expired(authz_with(fmt::format("new-{}", i), AuthorizationStatus::Pending,
                                                              kNow + hours(3)), kNow);
    }
    EXPECT_EQ(maps.authorization_count(), 100'003);
    // One that expires later than the clock reading of an insert goes with the first insert
    // after it expired; one that becomes finished goes with the next insert.
    maps.insert_authorization_evicting_expired(authz_with("soon", AuthorizationStatus::Pending, kNow + seconds(1)), kNow);
    maps.insert_authorization_evicting_expired(authz_with("late", AuthorizationStatus::Pending, kNow + hours(3)),
                                               kNow + seconds(2));
    EXPECT_FALSE(maps.get_authorization("soon"));
    EXPECT_EQ(maps.authorization_count(), 100'004);
    ASSERT_THAT(maps.set_authorization_status("new-1", AuthorizationStatus::Deactivated, kNow), IsOk());
    maps.insert_authorization_evicting_expired(authz_with("last", AuthorizationStatus::Pending, kNow + hours(3)), kNow);
    EXPECT_FALSE(maps.get_authorization("new-1"));
    EXPECT_EQ(maps.authorization_count(), 100'004);
}

TEST(AuthorizationMapsSweep, ExpiryExactlyNowStaysAndOnlyFinishedStatusesAreCandidates) {
    using enum AuthorizationStatus;
    const UtcTime at = kNow + seconds(10);  // the clock of the insert that sweeps
    AuthorizationMaps maps;
    maps.insert_authorization_evicting_expired(authz_with("expires-now", Pending, at), kNow);
    maps.insert_authorization_evicting_expired(authz_with("expired-before", Pending, at - std::chrono::nanoseconds(1)), kNow);
    // Expiring before every other live one, so a batch would take them first.
    for (std::string_view id : {"pending", "valid", "invalid", "deactivated", "expired", "revoked"}) {
        maps.insert_authorization_evicting_expired(authz_with(std::string(id), Pending, at + seconds(1)), kNow);
    }
    // Still above the threshold once the expired one and three finished ones are gone, so the
    // next insert takes the fourth.
    for (std::size_t i = 0; maps.authorization_count() < 100'005; ++i) {
        maps.insert_authorization_evicting_expired(authz_with(authz_id(i), Pending, at + hours(2)), kNow);
    }
    const std::pair<std::string_view, std::vector<AuthorizationStatus>> steps[] = {
        {"valid", {Valid}},     {"invalid", {Invalid}}, {"deactivated", {Deactivated}},
        {"expired", {Expired}}, {"revoked", {Valid, Revoked}},
    };
    for (const auto& [id, path] : steps) {
        for (AuthorizationStatus status : path) ASSERT_THAT(maps.set_authorization_status(id, status, kNow), IsOk()) << id;
    }
    maps.insert_authorization_evicting_expired(authz_with("new", Pending, at + hours(3)), at);
    maps.insert_authorization_evicting_expired(authz_with("newer", Pending, at + hours(3)), at);

    EXPECT_TRUE(maps.get_authorization("expires-now"));
    EXPECT_FALSE(maps.get_authorization("expired-before"));
    EXPECT_TRUE(maps.get_authorization("valid"));
    EXPECT_TRUE(maps.get_authorization("pending"));
    for (std::string_view gone : {"invalid", "deactivated", "expired", "revoked"}) {
        EXPECT_FALSE(maps.get_authorization(gone)) << gone;
    }
    EXPECT_EQ(maps.authorization_count(), 100'005 - 1 - 4 + 2);
}

// The rule as plainly stated: walk everything, take the four earliest candidates. The records
// sit in a flat array (the i-th authorization's id is authz_id(i), so ids sort as numbers), so
// that walking all of them on every insert stays affordable.
struct ReferenceEntry {
    std::size_t i;
    AuthorizationStatus status;
    UtcTime expires;
};
struct Reference {
    std::vector<ReferenceEntry> all;
    int sweeps_taking_expired = 0, sweeps_taking_finished = 0;

    ReferenceEntry* find(std::size_t i) {
        const auto found = std::find_if(all.begin(), all.end(), [&](const ReferenceEntry& e) { return e.i == i; });
        return found == all.end() ? nullptr : &*found;
    }
    void sweep(UtcTime now) {
        if (all.size() < 100'000) return;
        // One walk: the positions of the four earliest expired ones and of the four earliest
        // finished ones that have not expired.
        using Key = std::pair<UtcTime, std::size_t>;
        std::vector<std::pair<Key, std::size_t>> expired, finished;
        const auto keep_earliest = [](auto& list, Key key, std::size_t k) {
            list.emplace_back(key, k);
            std::sort(list.begin(), list.end());
            if (list.size() > 4) list.pop_back();
        };
        for (std::size_t k = 0; k < all.size(); ++k) {
            const Key key{all[k].expires, all[k].i};
            if (all[k].expires < now) keep_earliest(expired, key, k);
            else if (is_finished(all[k].status)) keep_earliest(finished, key, k);
        }
        std::vector<std::size_t> gone;
        for (const auto& [key, k] : expired) gone.push_back(k);
        for (std::size_t f = 0; f < finished.size() && gone.size() < 4 && all.size() - gone.size() >= 100'000; ++f)
            gone.push_back(finished[f].second);
        sweeps_taking_expired += !expired.empty();
        sweeps_taking_finished += gone.size() > expired.size();
        // Highest position first, so that moving the last entry into a hole moves none still due.
        std::sort(gone.rbegin(), gone.rend());
        for (std::size_t k : gone) {
            all[k] = all.back();
            all.pop_back();
        }
    }
};

TEST(AuthorizationMapsSweep, RemovesWhatTheWholeWalkWouldRemove) {
    // Random statuses and expiry times, status changes between inserts, and a clock that moves:
    // after each insert the maps hold exactly what the plain walk rule leaves.
    std::mt19937_64 random(7);
    AuthorizationMaps maps;
    Reference reference;
    UtcTime now = kNow;
    std::int64_t unique_nanos = 0;  // distinct expiry times: ties may go either way
    auto add = [&](std::size_t i) {
        const auto status = static_cast<AuthorizationStatus>(random() % 6);
        const UtcTime expires = now + seconds(static_cast<std::int64_t>(random() % 7200)) - seconds(600) +
                                std::chrono::nanoseconds(++unique_nanos);
        reference.sweep(now);
        maps.insert_authorization_evicting_expired(authz_with(authz_id(i), status, expires), now);
        reference.all.push_back({i, status, expires});
    };
    std::size_t next = 0;
    // The clock moves for the first 50,000 inserts and then stands still, so that the maps fill
    // up with live authorizations and finished ones have to go.
    while (next < 120'000) {
        add(next++);
        if (next % 1000 == 0) {
            if (next < 50'000) now += seconds(30);
            // Deactivate a few live pending or valid ones, as clients do.
            for (int k = 0; k < 20; ++k) {
                const std::size_t i = random() % next;
                ReferenceEntry* found = reference.find(i);
                if (found == nullptr) continue;
                const bool changed =
                    maps.set_authorization_status(authz_id(i), AuthorizationStatus::Deactivated, now).has_value();
                EXPECT_EQ(changed, may_change_status(authz_with(authz_id(i), found->status, found->expires),
                                                     AuthorizationStatus::Deactivated, now));
                if (changed) found->status = AuthorizationStatus::Deactivated;
            }
        }
        if (next % 10'000 == 0) {
            ASSERT_EQ(maps.authorization_count(), reference.all.size()) << next;
            ASSERT_EQ(maps.challenge_count(), reference.all.size()) << next;
            for (const ReferenceEntry& e : reference.all) ASSERT_TRUE(maps.get_authorization(authz_id(e.i))) << e.i;
        }
    }
    // Both passes had work to do.
    EXPECT_GT(reference.sweeps_taking_expired, 0);
    EXPECT_GT(reference.sweeps_taking_finished, 0);
}

TEST(AuthorizationMaps, AChallengeIsHeldOnceAndItsAuthorizationsListIsAlwaysCurrent) {
    AuthorizationMaps maps;
    const Authorization stored =
        maps.insert_authorization_evicting_expired(authz_with("a", AuthorizationStatus::Pending, kNow + hours(1), 3), kNow);
    EXPECT_EQ(maps.get_authorization("a"), stored);
    EXPECT_EQ(maps.get_challenge("a-c1"), stored.challenges[1]);
    EXPECT_FALSE(maps.get_authorization("b"));
    EXPECT_FALSE(maps.get_challenge("a-c9"));
    // The challenge found is the one its authorization lists, not a copy beside it.
    const Authorization* in_place = maps.find_authorization("a");
    ASSERT_NE(in_place, nullptr);
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(maps.find_challenge(fmt::format("a-c{}", k)), &in_place->challenges[k]) << k;

    Challenge outcome = stored.challenges[1];
    outcome.status = ChallengeStatus::Valid;
    outcome.validated = kNow + seconds(5);
    outcome.token = "not-recorded";
    ASSERT_THAT(maps.record_challenge(outcome, kNow + seconds(5)), IsOk());

    // Read in place and as a copy, before and after a status change of the authorization.
    const auto expect_current = [&](const Authorization& read) {
        ASSERT_EQ(read.challenges.size(), 3u);
        EXPECT_EQ(read.challenges[0], stored.challenges[0]);
        EXPECT_EQ(read.challenges[1].status, ChallengeStatus::Valid);
        EXPECT_EQ(read.challenges[1].validated, kNow + seconds(5));
        EXPECT_EQ(read.challenges[1].token, "token");  // only the outcome is recorded
        EXPECT_EQ(read.challenges[2], stored.challenges[2]);
    };
    expect_current(*maps.find_authorization("a"));
    expect_current(*maps.get_authorization("a"));
    ASSERT_THAT(maps.set_authorization_status("a", AuthorizationStatus::Valid, kNow + seconds(5)), IsOk());
    expect_current(*maps.find_authorization("a"));
    EXPECT_EQ(maps.challenge_count(), 3u);
}

TEST(AuthorizationMaps, DeactivationInvalidatesTheListedChallengesThatWereNotDecided) {
    using enum ChallengeStatus;
    AuthorizationMaps maps;
    maps.insert_authorization_evicting_expired(authz_with("a", AuthorizationStatus::Pending, kNow + hours(1), 4), kNow);
    const std::pair<ChallengeStatus, ChallengeStatus> before_after[] = {
        {Pending, Invalid}, {Processing, Invalid}, {Valid, Valid}, {Invalid, Invalid}};
    for (std::size_t k = 0; k < 4; ++k) {
        const std::string id = fmt::format("a-c{}", k);
        ASSERT_THAT(maps.record_challenge(id, before_after[k].first, std::nullopt, std::nullopt, kNow), IsOk());
    }
    const auto done = maps.deactivate_authorization("a");
    ASSERT_THAT(done, IsOk());
    EXPECT_EQ(done->status, AuthorizationStatus::Deactivated);
    EXPECT_EQ(maps.get_authorization("a"), *done);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(done->challenges[k].status, before_after[k].second) << k;
        EXPECT_EQ(maps.find_challenge(fmt::format("a-c{}", k))->status, before_after[k].second) << k;
    }
    EXPECT_THAT(maps.deactivate_authorization("a"), HasKind(Kind::StatusChangeRefused));
    EXPECT_THAT(maps.deactivate_authorization("missing"), HasKind(Kind::NotFound));
}

TEST(AuthorizationMaps, ReplacingAnAuthorizationTakesItsChallengesOutOfTheIndex) {
    AuthorizationMaps maps;
    maps.insert_authorization_evicting_expired(authz_with("a", AuthorizationStatus::Pending, kNow + hours(1), 3), kNow);
    // The same id again with one challenge, "a-c0", now a fresh record in the new list.
    const Authorization& replaced =
        maps.insert_authorization_evicting_expired(authz_with("a", AuthorizationStatus::Pending, kNow + hours(2), 1), kNow);
    EXPECT_EQ(maps.challenge_count(), 1u);
    EXPECT_EQ(maps.find_challenge("a-c0"), &replaced.challenges[0]);
    EXPECT_FALSE(maps.find_challenge("a-c1"));
    EXPECT_FALSE(maps.find_challenge("a-c2"));
    EXPECT_THAT(maps.record_challenge("a-c1", ChallengeStatus::Valid, kNow, std::nullopt, kNow), HasKind(Kind::NotFound));

    // A challenge id listed by two authorizations is found in the one stored last, and stays
    // found when the other one is replaced.
    Authorization first = authz_with("first", AuthorizationStatus::Pending, kNow + hours(1), 0);
    Authorization second = authz_with("second", AuthorizationStatus::Pending, kNow + hours(1), 0);
    first.challenges.push_back(Challenge::create_with("shared", "t1", ChallengeType::Http01, "first", "https://x"));
    second.challenges.push_back(Challenge::create_with("shared", "t2", ChallengeType::Http01, "second", "https://x"));
    maps.insert_authorization_evicting_expired(first, kNow);
    maps.insert_authorization_evicting_expired(second, kNow);
    EXPECT_EQ(maps.find_challenge("shared"), &maps.find_authorization("second")->challenges[0]);
    maps.insert_authorization_evicting_expired(authz_with("first", AuthorizationStatus::Pending, kNow + hours(1), 0),
                                               kNow);
    ASSERT_NE(maps.find_challenge("shared"), nullptr);
    EXPECT_EQ(maps.find_challenge("shared")->token, "t2");
    EXPECT_EQ(maps.challenge_count(), 2u);
}

TEST(AuthorizationMaps, StatusChangesTheAuthorizationMayNotMakeAreRefused) {
    using enum AuthorizationStatus;
    const UtcTime expires = kNow + hours(1);
    const struct {
        AuthorizationStatus from, to;
        UtcTime at;
        bool allowed;
    } cases[] = {
        {Pending, Valid, kNow, true},
        {Pending, Valid, expires, true},
        {Pending, Valid, expires + seconds(1), false},  // expired before the outcome came
        {Pending, Deactivated, kNow, true},
        {Valid, Deactivated, kNow, true},
        {Valid, Revoked, kNow, true},
        {Valid, Pending, kNow, false},
        {Deactivated, Valid, kNow, false},
        {Revoked, Valid, kNow, false},
        {Expired, Valid, kNow, false},
        {Invalid, Valid, kNow, false},
        {Deactivated, Pending, kNow, false},
    };
    for (const auto& c : cases) {
        AuthorizationMaps maps;
        maps.insert_authorization_evicting_expired(authz_with("a", c.from, expires), kNow);
        const auto changed = maps.set_authorization_status("a", c.to, c.at);
        const std::string name = fmt::format("{} -> {}", to_string(c.from), to_string(c.to));
        if (c.allowed) {
            ASSERT_THAT(changed, IsOk()) << name;
            EXPECT_EQ(changed.value()->status, c.to);
        } else {
            EXPECT_THAT(changed, HasKind(Kind::StatusChangeRefused)) << name;
        }
        EXPECT_EQ(maps.get_authorization("a")->status, c.allowed ? c.to : c.from) << name;
    }
    AuthorizationMaps maps;
    maps.insert_authorization_evicting_expired(authz_with("a", Deactivated, expires), kNow);
    EXPECT_EQ(maps.set_authorization_status("a", Valid, kNow).error().to_string(),
              "Status change refused: authorization a is deactivated and cannot become valid");
    EXPECT_THAT(maps.set_authorization_status("missing", Valid, kNow), HasKind(Kind::NotFound));
}

TEST(AuthorizationMaps, AChallengeOutcomeIsRecordedOnlyWhileItsAuthorizationTakesResponses) {
    using enum AuthorizationStatus;
    const UtcTime expires = kNow + hours(1);
    const struct {
        AuthorizationStatus status;
        UtcTime at;
        bool recorded;
        std::string_view refusal;
    } cases[] = {
        {Pending, kNow, true, ""},
        {Pending, expires, true, ""},
        {Pending, expires + seconds(1), false, "Challenge response refused: authorization a is pending and past its expiry"},
        {Valid, kNow, false, "Challenge response refused: authorization a is valid"},
        {Deactivated, kNow, false, "Challenge response refused: authorization a is deactivated"},
        {Revoked, kNow, false, "Challenge response refused: authorization a is revoked"},
        {Invalid, kNow, false, "Challenge response refused: authorization a is invalid"},
        {Expired, kNow, false, "Challenge response refused: authorization a is expired"},
    };
    for (const auto& c : cases) {
        AuthorizationMaps maps;
        const Authorization a = maps.insert_authorization_evicting_expired(authz_with("a", c.status, expires), kNow);
        Challenge outcome = a.challenges[0];
        outcome.status = ChallengeStatus::Valid;
        outcome.validated = c.at;
        const auto recorded = maps.record_challenge(outcome, c.at);
        if (c.recorded) {
            ASSERT_THAT(recorded, IsOk());
            EXPECT_EQ(maps.get_challenge("a-c0")->status, ChallengeStatus::Valid);
        } else {
            ASSERT_THAT(recorded, HasKind(Kind::ResponseRefused)) << c.refusal;
            EXPECT_EQ(recorded.error().to_string(), c.refusal);
            EXPECT_EQ(maps.get_challenge("a-c0"), a.challenges[0]);
        }
    }
    AuthorizationMaps maps;
    EXPECT_THAT(maps.record_challenge(Challenge::create_with("nope", "t", ChallengeType::Dns01, "a", "https://x"), kNow),
                HasKind(Kind::NotFound));
}

TEST(AuthorizationMaps, AValidUnexpiredPreauthorizationOfTheSameAccountAndIdentifierIsFoundForReuse) {
    using enum AuthorizationStatus;
    const Identifier name{"dns", "a.example"};
    auto preauth = [&](std::string id, AuthorizationStatus status, UtcTime expires, std::string account = "acct-1",
                       Identifier identifier = {"dns", "a.example"}) {
        return authz_with(std::move(id), status, expires, 1, "", std::move(account), std::move(identifier));
    };
    AuthorizationMaps maps;
    maps.insert_authorization_evicting_expired(preauth("pending", Pending, kNow + hours(5)), kNow);
    maps.insert_authorization_evicting_expired(authz_with("of-order", Valid, kNow + hours(5), 1, "order-9"), kNow);
    maps.insert_authorization_evicting_expired(preauth("other-account", Valid, kNow + hours(5), "acct-2"), kNow);
    maps.insert_authorization_evicting_expired(preauth("other-name", Valid, kNow + hours(5), "acct-1", {"dns", "b.example"}), kNow);
    maps.insert_authorization_evicting_expired(preauth("ip-type", Valid, kNow + hours(5), "acct-1", {"ip", "a.example"}), kNow);
    EXPECT_FALSE(maps.find_reusable_preauthorization("acct-1", name, kNow));

    maps.insert_authorization_evicting_expired(preauth("early", Valid, kNow + hours(1)), kNow);
    maps.insert_authorization_evicting_expired(preauth("late", Valid, kNow + hours(2)), kNow);
    EXPECT_EQ(maps.find_reusable_preauthorization("acct-1", name, kNow)->id, "late");
    EXPECT_EQ(maps.find_reusable_preauthorization("acct-2", name, kNow)->id, "other-account");
    EXPECT_FALSE(maps.find_reusable_preauthorization("acct-1", name, kNow + hours(2) + seconds(1)));

    // A deactivated one is no longer offered; the pending one, once valid, is.
    ASSERT_THAT(maps.set_authorization_status("late", Deactivated, kNow), IsOk());
    EXPECT_EQ(maps.find_reusable_preauthorization("acct-1", name, kNow)->id, "early");
    ASSERT_THAT(maps.set_authorization_status("pending", Valid, kNow), IsOk());
    EXPECT_EQ(maps.find_reusable_preauthorization("acct-1", name, kNow)->id, "pending");
}

TEST(AuthorizationMaps, ASweptPreauthorizationIsNoLongerOfferedForReuse) {
    AuthorizationMaps maps = filled_maps(100'000 - 1, 0, 0);
    maps.insert_authorization_evicting_expired(
        authz_with("pre", AuthorizationStatus::Valid, kNow + seconds(1), 1, "", "acct-1"), kNow);
    const Identifier name{"dns", "a.example"};
    EXPECT_TRUE(maps.find_reusable_preauthorization("acct-1", name, kNow));
    maps.insert_authorization_evicting_expired(authz_with("new", AuthorizationStatus::Pending, kNow + hours(3)),
                                               kNow + seconds(2));
    EXPECT_FALSE(maps.get_authorization("pre"));
    EXPECT_FALSE(maps.find_reusable_preauthorization("acct-1", name, kNow));
}

TEST(AuthorizationMaps, InsertingUnderAStoredIdReplacesTheEntryAndItsPlaceInTheSweep) {
    AuthorizationMaps maps = filled_maps(100'000 - 2, 0, 0);
    // Stored as invalid, replaced as pending: no longer a candidate of the batch.
    maps.insert_authorization_evicting_expired(authz_with("a", AuthorizationStatus::Invalid, kNow + seconds(1)), kNow);
    maps.insert_authorization_evicting_expired(authz_with("a", AuthorizationStatus::Pending, kNow + seconds(1)), kNow);
    EXPECT_EQ(maps.authorization_count(), 100'000 - 1);
    maps.insert_authorization_evicting_expired(authz_with("b", AuthorizationStatus::Pending, kNow + hours(3)), kNow);
    maps.insert_authorization_evicting_expired(authz_with("new", AuthorizationStatus::Pending, kNow + hours(3)), kNow);
    EXPECT_EQ(maps.get_authorization("a")->status, AuthorizationStatus::Pending);
    EXPECT_EQ(maps.authorization_count(), 100'001);
}

}  // namespace
}  // namespace drelm::acme::engine
