/*
 * Runs process_challenge_response on signed requests, with orders and authorizations held in the
 * engine's in-memory stores and a scripted coroutine in place of the challenge validator. A test
 * sets the verdict in `outcome_` and may hang a hook on `during_validation_`, which runs after the
 * challenge was marked as processing and before the outcome is recorded; there it can probe locks,
 * read rows or change the state under the handler. Validator calls are kept in `calls_`, which
 * tells an answer that came from a validation from one read out of the store. A MadeOrder is a
 * snapshot from setup, so current state is read back through stored() and status_of(). The
 * database fixture sets a PostgreSQL store beside the maps and reads its rows over separate
 * connections.
 */
#include <utility>  // before any Asio header

#include "acme/engine/challenge_response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pqxx/nontransaction>

#include "acme/engine/account_lookup.hpp"
#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "db/testing/postgres_cluster.hpp"

namespace drelm::acme::engine {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using state::OrderStatus;
using state::testing::LogCapture;
using testing::EngineFixture;
using testing::kBase;
using testing::key_of;
using testing::run;
using testing::stranger;
using testing::TestKey;
using testing::url;
using testing::verdict;

// Repeats the handler's own log target, which sits in an unnamed namespace and cannot be reached
// from here. The log assertions match on it, so the two strings must stay equal.
constexpr std::string_view kTarget = "drelm_acme::server::processing";

// One call of the challenge validator, as it was made.
struct ValidatorCall {
    // The fields own their data, because tests read them after the coroutine that supplied the
    // values has finished.
    Challenge challenge;
    std::string thumbprint;
    std::string identifier_value;
    // The handler passes the configured resolver for each challenge type, not for DNS-01 alone, so
    // an HTTP-01 call carries it too.
    std::optional<std::string> dns_server;
};

// What the server's counters hold of challenges: attempts by type, then outcomes.
struct ChallengeCounts {
    // The zero defaults let an expectation name just the counters that should have moved, while
    // the comparison still covers the rest: {.http01 = 1, .validated = 1} also demands that dns01,
    // tlsalpn01 and failed are 0.
    std::uint64_t http01 = 0, dns01 = 0, tlsalpn01 = 0, validated = 0, failed = 0;
    bool operator==(const ChallengeCounts&) const = default;
};

// GoogleTest finds this through argument-dependent lookup and uses it to show the counters by name
// when a comparison fails.
void PrintTo(const ChallengeCounts& c, std::ostream* os) {
    *os << "http01=" << c.http01 << " dns01=" << c.dns01 << " tlsalpn01=" << c.tlsalpn01
        << " validated=" << c.validated << " failed=" << c.failed;
}

// An order as new-order leaves it: stored with one authorization (and its offered challenges)
// per identifier, each listed by URL.
struct MadeOrder {
    // Both members are copies from the time the order was made and do not follow later changes.
    // That lets a test compare a stored challenge with what it was before the request.
    state::Order order;
    std::vector<Authorization> authorizations;
    // `authz` is an index in the order of the identifiers given to add_order. The reference points
    // into this object, so the MadeOrder must outlive it. An index out of range or a type that was
    // not offered throws, which ends the test.
    const Challenge& challenge(std::size_t authz, ChallengeType type) const {
        for (const Challenge& c : authorizations.at(authz).challenges)
            if (c.type == type) return c;
        throw std::runtime_error("no such challenge");
    }
};

// GoogleTest builds a new object for each test, so the verdict, the hook and the recorded calls
// start afresh every time.
class ChallengeResponseTest : public EngineFixture {
protected:
    ChallengeResponseTest() {
        // An address from a range reserved for documentation. Nothing contacts it: the scripted
        // validator just records what it is given.
        state_.settings.dns_server = "192.0.2.53";
        // A lambda coroutine reaches its captures through the closure object, so the closure kept
        // in state_ must live until a call has finished; a hook must not replace the validator
        // while it is running in it. The parameters are taken by value so that they live in the
        // coroutine's frame across the co_await.
        state_.validate_challenge = [this](Challenge challenge, std::string thumbprint, std::string identifier_value,
                                           std::optional<std::string> dns_server) -> asio::awaitable<bool> {
            // Recorded before the hook runs, so that a hook can learn from calls_.back() which
            // challenge is being validated.
            calls_.push_back({std::move(challenge), std::move(thumbprint), std::move(identifier_value),
                              std::move(dns_server)});
            // Without a hook the std::function is empty and the step is skipped. `outcome_` is
            // read after the hook has finished, so a hook could still change the verdict.
            if (during_validation_) co_await during_validation_();
            co_return outcome_;
        };
    }

    // Puts the records straight into the stores, which lets a test start from a `status` that its
    // requests alone would not lead to, such as an invalid order with a pending authorization.
    MadeOrder add_order(const state::Account& account, const std::vector<Identifier>& identifiers,
                        OrderStatus status = OrderStatus::Pending) {
        MadeOrder made;
        made.order = state::Order::create(account.id, identifiers, kBase);
        made.order.status = status;
        // The order object comes first because each authorization needs its id; the list of URLs
        // then grows in step with `authorizations`, so the same index means the same authorization
        // in both.
        for (const Identifier& identifier : identifiers) {
            Authorization authz = Authorization::create_with_challenges(identifier, made.order.id, account.id, kBase);
            // advance_order finds the authorization by the last path segment of this entry, so the
            // id has to come last in the URL.
            made.order.authorizations.push_back(url("/authz/") + authz.id);
            made.authorizations.push_back(state_.authorizations.value.insert_authorization_evicting_expired(authz));
        }
        // Stored once the list of URLs is complete. The record the store returns replaces the
        // draft, so `made` holds what was kept.
        made.order = state_.orders.value->create(made.order).value();
        return made;
    }

    // A pre-authorization of `account`: no order, the account recorded on it.
    Authorization add_preauthorization(const state::Account& account, Identifier identifier) {
        // With no order to follow, find_challenge takes the owner from the authorization's own
        // account_id, and the handler skips advance_order.
        return state_.authorizations.value.insert_authorization_evicting_expired(
            Authorization::create_with_challenges(std::move(identifier), "", account.id, kBase));
    }

    // Signs for the URL of this very challenge and drives the handler to its end, hook included,
    // so the stores are settled when it returns. Key and account are separate arguments so that
    // another account can sign for a challenge it does not own.
    AcmeResult<Challenge> post(const TestKey& key, const state::Account& account, std::string_view challenge_id,
                               std::string_view payload = "{}") {
        // Must stay a named local: the handler gets a view of these bytes, and they have to live
        // until run() returns.
        const std::string body = kid_request(key, account, "/chall/" + std::string(challenge_id), payload);
        return run(process_challenge_response(state_, challenge_id, base::as_bytes(body)));
    }

    // Reads the maps without taking their lock, relying on no request running at that moment.
    Challenge stored(const Challenge& challenge) const {
        return state_.authorizations.value.get_challenge(challenge.id).value();
    }
    AuthorizationStatus status_of(const Authorization& authz) const {
        return state_.authorizations.value.get_authorization(authz.id).value().status;
    }
    // Looks the order up again by id, since `made.order` keeps the status it had at setup.
    OrderStatus status_of(const MadeOrder& made) const { return state_.orders.value->get(made.order.id)->status; }
    ChallengeCounts counts() const {
        const auto& m = state_.metrics;
        // Positional, so the order must follow the fields of ChallengeCounts. They all have the
        // same type: two swapped values would compile and give misleading failures.
        return {m.challenges_http01.load(), m.challenges_dns01.load(), m.challenges_tlsalpn01.load(),
                m.challenges_validated.load(), m.challenges_failed.load()};
    }

    // Proven by default, so that a test says something about the verdict just where it needs a
    // failure.
    bool outcome_ = true;
    // Runs while the handler waits for the validator and holds none of the engine's locks, so a
    // hook may take them itself. It must let them go before it ends, because record_outcome needs
    // the maps' lock next.
    std::function<asio::awaitable<void>()> during_validation_;
    // In call order, one entry per validation. An answer given from the stored challenge adds
    // none.
    std::vector<ValidatorCall> calls_;
};

// Gives the exact text, so a comparison also fixes the order of the members and shows which ones
// are left out.
std::string json_of(const Challenge& challenge) {
    std::string out;
    EXPECT_TRUE(challenge.serialize(out).has_value());
    return out;
}

// Two authorizations are needed to see the step between them: the first proven challenge makes its
// own authorization valid while the order still has to wait for the second. One proven challenge
// is enough for an authorization; the others offered with it are not posted.
TEST_F(ChallengeResponseTest, ProvenChallengesMakeTheirAuthorizationsValidAndTheLastOneTheOrderReady) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const MadeOrder made = add_order(account, {{"dns", "a.example"}, {"ip", "192.0.2.7"}});
    const Challenge& first = made.challenge(0, ChallengeType::Http01);
    const Challenge& second = made.challenge(1, ChallengeType::TlsAlpn01);

    // A lower bound for the validation time, which record_outcome takes from the clock later,
    // during the post.
    const base::UtcTime before = base::UtcTime::now();
    const auto answered = post(key, account, first.id);
    ASSERT_TRUE(answered) << verdict(answered);
    EXPECT_EQ(answered->status, ChallengeStatus::Valid);
    ASSERT_TRUE(answered->validated.has_value());
    EXPECT_GE(*answered->validated, before);
    EXPECT_FALSE(answered->error.has_value());
    // The answer is the record as stored after the outcome, not the copy that find_challenge took
    // before the validation.
    EXPECT_EQ(*answered, stored(first));
    EXPECT_EQ(status_of(made.authorizations[0]), AuthorizationStatus::Valid);
    EXPECT_EQ(status_of(made.authorizations[1]), AuthorizationStatus::Pending);
    // advance_order did run here, because an authorization had become valid, but it stopped at the
    // second entry, which is still pending.
    EXPECT_EQ(status_of(made), OrderStatus::Pending);

    // The validator got the challenge as it was found, the account's stored thumbprint, the
    // identifier and the configured resolver.
    ASSERT_EQ(calls_.size(), 1u);
    // The handler passes the copy taken before mark_processing, so the validator sees a pending
    // challenge while the stored one already reads processing.
    EXPECT_EQ(calls_[0].challenge, first);
    EXPECT_EQ(calls_[0].thumbprint, account.jwk_thumbprint);
    EXPECT_EQ(calls_[0].identifier_value, "a.example");
    EXPECT_EQ(calls_[0].dns_server, std::optional<std::string>("192.0.2.53"));

    ASSERT_TRUE(post(key, account, second.id));
    EXPECT_EQ(calls_.at(1).identifier_value, "192.0.2.7");
    EXPECT_EQ(status_of(made.authorizations[1]), AuthorizationStatus::Valid);
    EXPECT_EQ(status_of(made), OrderStatus::Ready);
    // Each post counts once by type and once by outcome: 1 for HTTP-01, 1 for TLS-ALPN-01, 2
    // validated, and the unnamed counters must still be 0.
    EXPECT_EQ(counts(), (ChallengeCounts{.http01 = 1, .tlsalpn01 = 1, .validated = 2}));
}

// Posts one challenge three times: failed, failed, proven. A failure is recorded on the challenge
// and leaves the authorization pending, and that is what keeps the later posts from being refused.
TEST_F(ChallengeResponseTest, AFailedChallengeIsRecordedAndCanBePostedAgainWhileItsAuthorizationIsPending) {
    const TestKey& key = key_of(JwsAlgorithm::RS256);
    const state::Account account = add_account(key);
    const MadeOrder made = add_order(account, {{"dns", "a.example"}});
    const Challenge& challenge = made.challenge(0, ChallengeType::Dns01);

    outcome_ = false;
    const auto failed = post(key, account, challenge.id);
    ASSERT_TRUE(failed) << verdict(failed);
    // There is no `validated` member in the text: a failure carries over the time of an earlier
    // success, and so far there has been none.
    EXPECT_EQ(json_of(*failed), R"({"type":"dns-01","url":")" + challenge.url + R"(","status":"invalid","token":")" +
                                    challenge.token +
                                    R"(","error":{"type":"urn:ietf:params:acme:error:connection",)"
                                    R"("detail":"Challenge validation failed","status":400}})");
    EXPECT_EQ(*failed, stored(challenge));
    EXPECT_EQ(status_of(made.authorizations[0]), AuthorizationStatus::Pending);
    EXPECT_EQ(status_of(made), OrderStatus::Pending);

    // Failed again: validated again, still invalid.
    ASSERT_TRUE(post(key, account, challenge.id));
    EXPECT_EQ(calls_.size(), 2u);
    // While it is validated again an invalid challenge stays invalid: only a pending one is marked.
    const Challenge& other = made.challenge(0, ChallengeType::Http01);
    std::vector<ChallengeStatus> seen;
    // Set after the two failed posts, so `seen` gets a single entry, from the third one.
    during_validation_ = [&]() -> asio::awaitable<void> {
        // This shared lock could not be granted if the handler kept the exclusive one from
        // mark_processing during the validation.
        auto maps = co_await state_.authorizations.lock.lock_shared();
        seen.push_back(state_.authorizations.value.get_challenge(calls_.back().challenge.id)->status);
    };
    outcome_ = true;
    const auto proven = post(key, account, challenge.id);
    ASSERT_TRUE(proven) << verdict(proven);
    EXPECT_EQ(proven->status, ChallengeStatus::Valid);
    EXPECT_TRUE(proven->validated.has_value());
    EXPECT_EQ(proven->error, challenge_validation_failed());  // the earlier error is still shown
    EXPECT_EQ(status_of(made.authorizations[0]), AuthorizationStatus::Valid);
    EXPECT_EQ(status_of(made), OrderStatus::Ready);
    EXPECT_EQ(seen, std::vector<ChallengeStatus>{ChallengeStatus::Invalid});
    // Repeated attempts count each time although they concern one challenge: failed, failed,
    // proven gives dns01 = 3, failed = 2, validated = 1.
    EXPECT_EQ(counts(), (ChallengeCounts{.dns01 = 3, .validated = 1, .failed = 2}));

    // The authorization is valid now: its other challenge is answered as stored, unvalidated.
    const auto final_answer = post(key, account, other.id);
    ASSERT_TRUE(final_answer) << verdict(final_answer);
    EXPECT_EQ(*final_answer, other);
    // Still 3 from the posts before: the settled answer from find_challenge is returned before
    // anything is marked or validated.
    EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(ChallengeResponseTest, APendingChallengeReadsProcessingWhileItIsValidatedAndNoLockIsHeld) {
    const TestKey& key = key_of(JwsAlgorithm::ES384);
    const state::Account account = add_account(key);
    const MadeOrder made = add_order(account, {{"dns", "a.example"}});
    const Challenge& challenge = made.challenge(0, ChallengeType::Http01);
    std::optional<ChallengeStatus> seen;
    // These start at the failing values, and `seen` starts empty, so the test also fails if the
    // hook never ran.
    bool maps_free = false, orders_free = false, accounts_free = false;
    during_validation_ = [&]() -> asio::awaitable<void> {
        // An exclusive attempt fails while anyone holds the lock, shared holders included, so a
        // shared hold left over from find_challenge would show up as well. The guard is a
        // temporary that is released at the end of the statement; otherwise the probe itself would
        // block record_outcome.
        maps_free = state_.authorizations.lock.try_lock().has_value();
        orders_free = state_.orders.lock.try_lock().has_value();
        accounts_free = state_.accounts.lock.try_lock().has_value();
        seen = state_.authorizations.value.get_challenge(challenge.id)->status;
        co_return;
    };
    ASSERT_TRUE(post(key, account, challenge.id));
    EXPECT_EQ(seen, ChallengeStatus::Processing);
    EXPECT_TRUE(maps_free);
    EXPECT_TRUE(orders_free);
    EXPECT_TRUE(accounts_free);
}

// Only a pending authorization that has not expired takes a response. A valid one answers its
// challenge as stored; the others are refused. Neither validates, counts or changes anything.
TEST_F(ChallengeResponseTest, AnAuthorizationThatIsNotPendingOrHasExpiredTakesNoResponse) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const base::UtcTime past = base::UtcTime::now() - std::chrono::seconds(1);
    struct Case {
        AuthorizationStatus status;
        // Moves the expiry time into the past independently of `status`, since settled_answer
        // looks at both.
        bool expired;
        std::string refusal;  // empty: answered as stored
    };
    // The last two rows combine a passed expiry with a status that does not show it. The expiry
    // wins: the message says "expired" in place of the status, and even a valid authorization no
    // longer has its challenge answered as stored.
    const Case cases[] = {
        {AuthorizationStatus::Valid, false, ""},
        {AuthorizationStatus::Deactivated, false, "is deactivated"},
        {AuthorizationStatus::Revoked, false, "is revoked"},
        {AuthorizationStatus::Invalid, false, "is invalid"},
        {AuthorizationStatus::Expired, false, "is expired"},
        {AuthorizationStatus::Pending, true, "is expired"},
        {AuthorizationStatus::Valid, true, "is expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.status)) + (c.expired ? " past its expiry" : ""));
        MadeOrder made = add_order(account, {{"dns", "a.example"}});
        Authorization authz = made.authorizations[0];
        authz.status = c.status;
        if (c.expired) authz.expires = past;
        // Stored again under the same id, so the request meets the changed status and expiry. The
        // challenges inside are the same as in the snapshot.
        state_.authorizations.value.insert_authorization_evicting_expired(authz);
        const Challenge& challenge = made.challenge(0, ChallengeType::Http01);

        const auto answered = post(key, account, challenge.id);
        if (c.refusal.empty()) {
            ASSERT_TRUE(answered) << verdict(answered);
            EXPECT_EQ(*answered, challenge);
        } else {
            EXPECT_EQ(verdict(answered), "Malformed: Malformed request: Authorization " + authz.id + " " + c.refusal +
                                             " and takes no challenge response");
        }
        // Equal in every field, so not even the processing mark was set: the handler returned
        // before mark_processing.
        EXPECT_EQ(stored(challenge), challenge);
        EXPECT_EQ(status_of(authz), c.status);
        EXPECT_EQ(status_of(made), OrderStatus::Pending);
    }
    // Checked after the loop, so it covers every case together. Counters move once decide_outcome
    // has returned, a point none of these requests may reach.
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(counts(), ChallengeCounts{});
}

// The authorization is pending when the challenge is found and when it is marked, and is
// deactivated before the outcome is recorded. record_challenge then refuses the response, and
// record_outcome asks settled_answer again, which yields the same refusal as if the request had
// come too late from the start.
TEST_F(ChallengeResponseTest, AnAuthorizationThatStopsTakingResponsesDuringValidationRefusesTheOutcome) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const MadeOrder made = add_order(account, {{"dns", "a.example"}});
    const Authorization& authz = made.authorizations[0];
    during_validation_ = [&]() -> asio::awaitable<void> {
        // The change is made under the exclusive lock, like the handler's own writes. The guard
        // goes when the hook ends, before record_outcome asks for the same lock.
        auto maps = co_await state_.authorizations.lock.lock();
        EXPECT_TRUE(state_.authorizations.value.set_authorization_status(authz.id, AuthorizationStatus::Deactivated,
                                                                          base::UtcTime::now()));
    };
    const Challenge& challenge = made.challenge(0, ChallengeType::Http01);
    EXPECT_EQ(verdict(post(key, account, challenge.id)),
              "Malformed: Malformed request: Authorization " + authz.id +
                  " is deactivated and takes no challenge response");
    // The mark set before the validation may still be there, so this asks just that the success
    // was not recorded.
    EXPECT_NE(stored(challenge).status, ChallengeStatus::Valid);
    EXPECT_EQ(status_of(authz), AuthorizationStatus::Deactivated);
    EXPECT_EQ(status_of(made), OrderStatus::Pending);
    // The validation ran, and is counted.
    EXPECT_EQ(counts(), (ChallengeCounts{.http01 = 1, .validated = 1}));
}

// Covers both ways to find an owner: through the order, and on the authorization itself for a
// pre-authorization. The stranger signs properly for its own account, so authentication passes and
// the refusal comes from the comparison of the owners.
TEST_F(ChallengeResponseTest, AChallengeOfAnotherAccountIsRefusedAndNothingChanges) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account owner = add_account(key);
    const state::Account other = add_account(stranger());
    const MadeOrder made = add_order(owner, {{"dns", "a.example"}});
    const Authorization preauthorization = add_preauthorization(owner, {"dns", "b.example"});
    for (const Challenge& challenge : {made.challenge(0, ChallengeType::Http01), preauthorization.challenges[0]}) {
        EXPECT_EQ(verdict(post(stranger(), other, challenge.id)), "Unauthorized: Unauthorized: Challenge belongs to another account");
        EXPECT_EQ(stored(challenge), challenge);
    }
    // An authorization that is not pending tells a stranger nothing of its state.
    Authorization deactivated = made.authorizations[0];
    deactivated.status = AuthorizationStatus::Deactivated;
    state_.authorizations.value.insert_authorization_evicting_expired(deactivated);
    // find_challenge has already prepared the refusal for the deactivated state, but the handler
    // compares the owner first. With the two checks swapped, this answer would say "is
    // deactivated".
    EXPECT_EQ(verdict(post(stranger(), other, made.challenge(0, ChallengeType::Dns01).id)),
              "Unauthorized: Unauthorized: Challenge belongs to another account");
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(counts(), ChallengeCounts{});
}

// No order is stored for this account, so a handler that looked for one would answer "Order not
// found" instead.
TEST_F(ChallengeResponseTest, APreauthorizationsChallengeIsValidatedForItsOwnAccountWithoutAnOrder) {
    const TestKey& key = key_of(JwsAlgorithm::ES384);
    const state::Account account = add_account(key);
    add_account(key_of(JwsAlgorithm::ES256));  // another account, to be sure the right thumbprint is taken
    const Authorization authz = add_preauthorization(account, {"dns", "pre.example"});
    const auto answered = post(key, account, authz.challenges[0].id);
    ASSERT_TRUE(answered) << verdict(answered);
    EXPECT_EQ(answered->status, ChallengeStatus::Valid);
    EXPECT_EQ(status_of(authz), AuthorizationStatus::Valid);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].thumbprint, account.jwk_thumbprint);
    EXPECT_EQ(calls_[0].identifier_value, "pre.example");
    // Valid now, it is there for a new order of the same account to reuse.
    EXPECT_TRUE(state_.authorizations.value.find_reusable_preauthorization(account.id, {"dns", "pre.example"},
                                                                           base::UtcTime::now()));
}

// Lets the lookups of find_challenge fail one after another. An unknown challenge id is answered
// as not found, while a stored record that points at an absent one is an internal error, since the
// client did nothing wrong.
TEST_F(ChallengeResponseTest, ChallengeAuthorizationOrOrderNotFound) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);

    // A challenge whose authorization is not stored.
    Authorization holder = Authorization::create({"dns", "a.example"}, "", account.id);
    // The challenge is stored with `holder` but names another authorization id. The lookup by
    // challenge id succeeds, and following its authz_id leads nowhere.
    holder.challenges.push_back(Challenge::create(ChallengeType::Http01, "5b0f8c59-0000-4000-8000-000000000001", kBase));
    state_.authorizations.value.insert_authorization_evicting_expired(holder);
    // An authorization whose order is not stored.
    const Authorization orphan = state_.authorizations.value.insert_authorization_evicting_expired(
        Authorization::create_with_challenges({"dns", "b.example"}, "7c2a1d35-0000-4000-8000-000000000002",
                                              account.id, kBase));
    const struct {
        std::string id;
        std::string expected;
    } cases[] = {
        {"no-such-challenge", "ChallengeNotFound: Challenge not found: no-such-challenge"},
        {holder.challenges[0].id, "Internal: Internal error: Authorization not found"},
        {orphan.challenges[0].id, "Internal: Internal error: Order not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(post(key, account, c.id)), c.expected) << c.id;

    // The request must be signed for this challenge's own URL.
    const std::string body = kid_request(key, account, "/chall/" + orphan.challenges[1].id);
    // The body is signed for the orphan's second challenge and sent to the first, which post()
    // cannot do because it signs and sends the same id. The URL is checked during authentication,
    // before any lookup, so the absent order does not show in the answer.
    EXPECT_EQ(verdict(run(process_challenge_response(state_, orphan.challenges[0].id, base::as_bytes(body)))),
              "Unauthorized: Unauthorized: JWS url mismatch: expected " + url("/chall/") + orphan.challenges[0].id);
    EXPECT_TRUE(calls_.empty());
}

TEST_F(ChallengeResponseTest, AChallengeRemovedDuringValidationIsNotFound) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const MadeOrder made = add_order(account, {{"dns", "a.example"}});
    // Gone from the maps by the time the outcome is recorded, as after a sweep.
    during_validation_ = [&]() -> asio::awaitable<void> {
        auto maps = co_await state_.authorizations.lock.lock();
        // Replaces all the maps while the handler is suspended, which destroys each record it had
        // found. The handler must therefore carry copies and the id across the validation, not
        // pointers into the maps, and look the challenge up again afterwards.
        state_.authorizations.value = AuthorizationMaps();
    };
    const Challenge& challenge = made.challenge(0, ChallengeType::Http01);
    // The id comes from the snapshot in `made`, which the hook does not touch.
    EXPECT_EQ(verdict(post(key, account, challenge.id)), "ChallengeNotFound: Challenge not found: " + challenge.id);
}

TEST_F(ChallengeResponseTest, AnyPayloadIsAcceptedAndNotRead) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const MadeOrder made = add_order(account, {{"dns", "a.example"}});
    // The last payload is not valid JSON, so parsing the payload at any point on the way would
    // turn that post into an error.
    for (const char* payload : {"", "{}", R"({"keyAuthorization": 7})", "[1,2"}) {
        SCOPED_TRACE(payload);
        outcome_ = false;  // invalid each time, so that it is validated each time
        // A failed validation is still a successful answer, one that carries an invalid challenge.
        // An error here would mean that the request itself was refused.
        EXPECT_TRUE(post(key, account, made.challenge(0, ChallengeType::Http01).id, payload));
    }
    EXPECT_EQ(calls_.size(), 4u);
}

// In each case the order's own authorization becomes valid through a post; what differs is the
// state the order starts in and what else it lists.
TEST_F(ChallengeResponseTest, OrderAdvancesOnlyFromPendingOrReadyWhenEveryListedAuthorizationIsValid) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const Authorization valid_elsewhere = add_preauthorization(account, {"dns", "v.example"});
    // Set directly, without proving a challenge: advance_order looks at the status of a listed
    // authorization, not at its challenges.
    ASSERT_TRUE(state_.authorizations.value.set_authorization_status(valid_elsewhere.id, AuthorizationStatus::Valid,
                                                                     base::UtcTime::now()));
    // An order that is processing, valid or invalid must not be pulled back to ready by a late
    // challenge. In the rows with extra entries, a bare id and a URL both come down to the same
    // last segment, and an id that is not stored counts as not valid, which keeps the order
    // pending.
    const struct {
        OrderStatus status;
        std::vector<std::string> more;  // entries listed beside the order's own authorization
        OrderStatus after;
    } cases[] = {
        {OrderStatus::Pending, {}, OrderStatus::Ready},
        {OrderStatus::Ready, {}, OrderStatus::Ready},
        {OrderStatus::Processing, {}, OrderStatus::Processing},
        {OrderStatus::Valid, {}, OrderStatus::Valid},
        {OrderStatus::Invalid, {}, OrderStatus::Invalid},
        {OrderStatus::Pending, {valid_elsewhere.id}, OrderStatus::Ready},  // an entry without "/": the id itself
        {OrderStatus::Pending, {url("/authz/") + valid_elsewhere.id}, OrderStatus::Ready},
        {OrderStatus::Pending, {url("/authz/missing")}, OrderStatus::Pending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.status)) + " " + ::testing::PrintToString(c.more));
        MadeOrder made = add_order(account, {{"dns", "a.example"}}, c.status);
        for (const std::string& entry : c.more) made.order.authorizations.push_back(entry);
        // The extra entries were added to the local copy after add_order had stored the order, so
        // they have to be written back before the post.
        ASSERT_TRUE(state_.orders.value->update(made.order));
        ASSERT_TRUE(post(key, account, made.challenge(0, ChallengeType::Http01).id));
        // The authorization becomes valid whatever state the order is in; the condition applies to
        // the order's step alone.
        EXPECT_EQ(status_of(made.authorizations[0]), AuthorizationStatus::Valid);
        EXPECT_EQ(status_of(made), c.after);
    }
}

TEST_F(ChallengeResponseTest, AutoValidatePassesHttpAndTlsAlpnButValidatesDns) {
    state_.settings.auto_validate = true;
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    // The validator would fail whatever reaches it, so a valid result below can have come from the
    // switch alone.
    outcome_ = false;
    LogCapture log;
    for (const ChallengeType type : {ChallengeType::Http01, ChallengeType::TlsAlpn01}) {
        const MadeOrder made = add_order(account, {{"dns", "a.example"}});
        const Challenge& challenge = made.challenge(0, type);
        const auto answered = post(key, account, challenge.id);
        ASSERT_TRUE(answered) << verdict(answered);
        EXPECT_EQ(answered->status, ChallengeStatus::Valid);
        EXPECT_EQ(log.count(Level::Warn, kTarget, "Auto-validating HTTP-01 challenge " + challenge.id + " (testing mode)"), 1u);
    }
    EXPECT_TRUE(calls_.empty());

    const MadeOrder made = add_order(account, {{"dns", "a.example"}});
    const Challenge& dns = made.challenge(0, ChallengeType::Dns01);
    const auto answered = post(key, account, dns.id);
    ASSERT_TRUE(answered) << verdict(answered);
    // Invalid is the scripted verdict, which shows that the DNS challenge went past the switch and
    // on to the validator.
    EXPECT_EQ(answered->status, ChallengeStatus::Invalid);
    EXPECT_EQ(calls_.size(), 1u);
    EXPECT_TRUE(log.has(Level::Warn, kTarget,
                        "DNS-01 challenge " + dns.id +
                            " cannot be auto-validated (wildcard certs require real DNS TXT record)"));
    // Attempts passed by the switch are counted like validated ones: two by the switch give
    // validated = 2, and the DNS attempt gives failed = 1.
    EXPECT_EQ(counts(), (ChallengeCounts{.http01 = 1, .dns01 = 1, .tlsalpn01 = 1, .validated = 2, .failed = 1}));
}

TEST_F(ChallengeResponseTest, WithoutAValidatorNothingIsProvenAndEachCallSaysSo) {
    // Leaves the function empty. decide_outcome tests for that before the call and treats the
    // challenge as failed, so the request is still answered.
    state_.validate_challenge = nullptr;
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const MadeOrder made = add_order(account, {{"dns", "a.example"}});
    const Challenge& challenge = made.challenge(0, ChallengeType::Http01);
    LogCapture log;
    // The second round works because a failure leaves the authorization pending. The log is
    // captured across both rounds, so a total equal to `attempt`, 1 and then 2, means one error
    // line per call.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto answered = post(key, account, challenge.id);
        ASSERT_TRUE(answered) << verdict(answered);
        EXPECT_EQ(answered->status, ChallengeStatus::Invalid);
        EXPECT_EQ(log.count_starting(Level::Error, kTarget, "No challenge validator configured"),
                  static_cast<std::size_t>(attempt));
    }
    EXPECT_EQ(status_of(made.authorizations[0]), AuthorizationStatus::Pending);
}

// ---- with PostgreSQL ----

class ChallengeResponseDatabaseTest : public ChallengeResponseTest {
protected:
    // Connects to the shared test database, with `settings` added to the connection URL. A test
    // can thus open a second store on the same data with other session options. The fixture does
    // not assign state_.db, so each test does that before it adds rows.
    static std::shared_ptr<db::DbStore> store(std::vector<std::pair<std::string, std::string>> settings = {}) {
        return db::DbStore::connect(db::testing::TestDatabase::shared().url_with(std::move(settings))).value();
    }

    // An account row for `key`, read back as the engine reads it.
    state::Account add_db_account(const TestKey& key) {
        // The thumbprint doubles as the account id in the database, so the same key leads back to
        // the same row.
        const std::string thumbprint = jwk_thumbprint(key.jwk()).value();
        // Looked up before it is created, because the tests share the database and some of their
        // keys: an earlier test may have left the row.
        auto row = state_.db->get_account_by_account_id(thumbprint).value();
        if (!row)
            row = state_.db->create_account(thumbprint, state::to_json(key.jwk()).dump(), {"mailto:a@example.com"}, true)
                      .value();
        // The account is returned without being added to the accounts in memory here, so the
        // request has to find it through its row.
        return account_from_row(*row);
    }

    // The order in memory and its rows: order, authorizations, challenges.
    MadeOrder add_db_order(const state::Account& account, const std::vector<Identifier>& identifiers) {
        MadeOrder made = add_order(account, identifiers);
        state_.db->create_order(made.order.id, account.id, "ca", "[]", std::nullopt, std::nullopt, made.order.expires)
            .value();
        // Authorization rows refer to their order by the row's own id, not by the order_id the
        // engine uses, and challenge rows refer to their authorization in the same way. Each
        // parent is therefore inserted first and its row id read back before its children follow.
        const std::string order_row = query("SELECT id FROM acme_orders WHERE order_id = '" + made.order.id + "'");
        for (const Authorization& authz : made.authorizations) {
            state_.db->insert_authorization(authz.id, order_row, authz.identifier.type, authz.identifier.value,
                                            authz.expires, false)
                .value();
            const std::string authz_row = query("SELECT id FROM acme_authorizations WHERE authz_id = '" + authz.id + "'");
            for (const Challenge& c : authz.challenges)
                state_.db->insert_challenge(c.id, authz_row, std::string(to_string(c.type)), c.token).value();
        }
        return made;
    }

    // Opens a new connection for each call, so it sees what has been committed and does not depend
    // on the store under test. Gives the first column of the first row as text; no row and a NULL
    // both give an empty string.
    static std::string query(const std::string& sql) {
        auto connection = db::testing::TestDatabase::shared().connect();
        pqxx::nontransaction tx(*connection);
        const auto result = tx.exec(sql);
        return result.empty() || result[0][0].is_null() ? std::string() : result[0][0].c_str();
    }
    // An absent row reads as empty, so a match with a status name also shows that the row exists.
    static std::string row_status(std::string_view table, std::string_view column, std::string_view id) {
        return query(fmt::format("SELECT status FROM {} WHERE {} = '{}'", table, column, id));
    }
    // Tests ask just whether this is empty, which keeps them independent of how the database
    // formats a time.
    static std::string validated_at(const Challenge& c) {
        return query("SELECT validated_at FROM acme_challenges WHERE challenge_id = '" + c.id + "'");
    }
};

TEST_F(ChallengeResponseDatabaseTest, EveryChangeIsMirroredIntoItsRow) {
    state_.db = store();
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_db_account(key);
    const MadeOrder made = add_db_order(account, {{"dns", "a.example"}, {"dns", "b.example"}});
    const Challenge& first = made.challenge(0, ChallengeType::Http01);
    const Challenge& second = made.challenge(1, ChallengeType::Dns01);

    std::string during;
    during_validation_ = [&]() -> asio::awaitable<void> {
        // Read over a separate connection while the validator is still running, so the processing
        // status must have been committed before the validation began.
        during = row_status("acme_challenges", "challenge_id", calls_.back().challenge.id);
        co_return;
    };
    outcome_ = false;
    ASSERT_TRUE(post(key, account, first.id));
    EXPECT_EQ(during, "processing");
    EXPECT_EQ(row_status("acme_challenges", "challenge_id", first.id), "invalid");
    // For a failed attempt the handler passes no time to the database, whatever the challenge in
    // memory holds.
    EXPECT_EQ(validated_at(first), "");
    EXPECT_EQ(row_status("acme_authorizations", "authz_id", made.authorizations[0].id), "pending");

    outcome_ = true;
    LogCapture log;
    const auto proven = post(key, account, first.id);
    ASSERT_TRUE(proven) << verdict(proven);
    EXPECT_EQ(calls_.back().thumbprint, account.jwk_thumbprint);  // read from the account's row
    EXPECT_EQ(row_status("acme_challenges", "challenge_id", first.id), "valid");
    EXPECT_NE(validated_at(first), "");
    EXPECT_EQ(row_status("acme_authorizations", "authz_id", made.authorizations[0].id), "valid");
    // advance_order returned false because the second authorization is still pending, so the
    // order's row was not written.
    EXPECT_EQ(row_status("acme_orders", "order_id", made.order.id), "pending");

    ASSERT_TRUE(post(key, account, second.id));
    EXPECT_EQ(row_status("acme_authorizations", "authz_id", made.authorizations[1].id), "valid");
    EXPECT_EQ(row_status("acme_orders", "order_id", made.order.id), "ready");
    EXPECT_EQ(status_of(made), OrderStatus::Ready);
    // A failed write does not change an answer, so the log is where one would show.
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to persist"), 0u);
}

TEST_F(ChallengeResponseDatabaseTest, ADatabaseThatRejectsWritesLeavesTheAnswerAsWithoutOne) {
    // Writable at first, because the rows must exist before the read-only store takes its place.
    state_.db = store();
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_db_account(key);
    const MadeOrder made = add_db_order(account, {{"dns", "a.example"}});
    const Challenge& challenge = made.challenge(0, ChallengeType::Http01);
    // The same database, every transaction read-only: the account is found, every write fails.
    state_.db = store({{"options", "-c default_transaction_read_only=on"}});

    LogCapture log;
    const auto answered = post(key, account, challenge.id);
    ASSERT_TRUE(answered) << verdict(answered);
    EXPECT_EQ(answered->status, ChallengeStatus::Valid);
    EXPECT_EQ(status_of(made.authorizations[0]), AuthorizationStatus::Valid);
    EXPECT_EQ(status_of(made), OrderStatus::Ready);
    // In the order of the writes: processing mark, outcome, authorization, order. Each is
    // attempted although the ones before it failed, since the later steps depend on the state in
    // memory and not on the result of a write.
    for (const std::string& message :
         {"Failed to persist challenge " + challenge.id + " processing status to DB: ",
          "Failed to persist challenge " + challenge.id + " status to DB: ",
          "Failed to persist authorization " + made.authorizations[0].id + " status to DB: ",
          "Failed to persist order " + made.order.id + " ready status to DB: "}) {
        EXPECT_EQ(log.count_starting(Level::Warn, kTarget, message + "Database error: "), 1u) << message;
    }
    // One warning for each of the four writes and no more, so none was tried again.
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to persist"), 4u);
    // The row still has the status it was inserted with while the maps say valid; the answer
    // follows the maps.
    EXPECT_EQ(row_status("acme_challenges", "challenge_id", challenge.id), "pending");
}

TEST_F(ChallengeResponseDatabaseTest, AMissingRowIsLoggedWithTheStoresNotFoundText) {
    state_.db = store();
    const TestKey& key = key_of(JwsAlgorithm::ES384);
    const state::Account account = add_db_account(key);
    // A pre-authorization kept in memory only.
    const Authorization authz = add_preauthorization(account, {"dns", "pre.example"});
    const Challenge& challenge = authz.challenges[0];
    LogCapture log;
    const auto answered = post(key, account, challenge.id);
    ASSERT_TRUE(answered) << verdict(answered);
    EXPECT_EQ(answered->status, ChallengeStatus::Valid);
    // An update that matches no row comes back from the store as an error, and the handler logs it
    // and goes on as after any other failed write.
    EXPECT_TRUE(log.has(Level::Warn, kTarget,
                        "Failed to persist challenge " + challenge.id +
                            " processing status to DB: Not found: ACME challenge not found: " + challenge.id));
    EXPECT_TRUE(log.has(Level::Warn, kTarget,
                        "Failed to persist challenge " + challenge.id +
                            " status to DB: Not found: ACME challenge not found: " + challenge.id));
    EXPECT_TRUE(log.has(Level::Warn, kTarget,
                        "Failed to persist authorization " + authz.id +
                            " status to DB: Not found: ACME authorization not found: " + authz.id));
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to persist order"), 0u);  // no order
}

}  // namespace
}  // namespace drelm::acme::engine
