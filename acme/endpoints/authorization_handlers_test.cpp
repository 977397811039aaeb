// The authorization resource (reads and deactivation, owner only) and the challenge resource.

#include <utility>  // before any Asio header

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acme/endpoints/acme_objects.hpp"
#include "acme/endpoints/authorization_handlers.hpp"
#include "acme/endpoints/order_handlers.hpp"
#include "acme/endpoints/testing/endpoint_fixture.hpp"
#include "acme/state/order_store.hpp"
#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::endpoints {
namespace {

using base::log::Level;
using engine::AuthorizationStatus;
using engine::ChallengeStatus;
using engine::JwsAlgorithm;
using state::testing::LogCapture;
using testing::EndpointFixture;
using testing::header;
using testing::header_names;
using testing::key_of;
using testing::member;
using testing::problem_of;
using testing::run;
using testing::stranger;
using testing::TestKey;
using testing::url;

// Runs the handlers directly, without a server, for one owner account whose requests are signed
// with key_. The helpers sign and send a request; the tests then compare the reply with what the
// fixture's stores hold.
class AuthorizationHandlersTest : public EndpointFixture {
protected:
    // owner_ is made from key_, so key_ has to stay declared first: members are initialized in the
    // order of their declaration.
    AuthorizationHandlersTest() : key_(key_of(JwsAlgorithm::ES256)), owner_(add_account(key_)) {}

    // The account named by the kid and the signing key are separate parameters, so a test can send
    // as someone other than the owner.
    http::Response post_authz(const TestKey& key, const state::Account& account, const std::string& id,
                              std::string_view payload = "") {
        const std::string target = "/authz/" + id;
        // The same target is used for the request and for the signed url, which the handler
        // requires to match. The handler holds the request by reference; the temporary lives until
        // run returns, so the coroutine has to finish inside run.
        return run(get_or_deactivate_authorization(state_, id, post(target, kid_body(key, account, target, payload))));
    }
    http::Response deactivate(const TestKey& key, const state::Account& account, const std::string& id) {
        return post_authz(key, account, id, R"({"status":"deactivated"})");
    }
    // The order's one authorization.
    std::string authz_of(const state::Order& order) { return last_segment(order.authorizations.at(0)); }
    // Changes a copy of the stored challenge and records it again, since editing the copy alone
    // would not reach the store. An index past the last challenge throws.
    void set_challenge(const std::string& authz_id, std::size_t index, ChallengeStatus status) {
        engine::Challenge challenge = stored_authorization(authz_id)->challenges.at(index);
        challenge.status = status;
        engine().authorizations.value.record_challenge(challenge, base::UtcTime::now()).value();
    }

    // A reference, so the key that key_of returns has to outlive the fixture.
    const TestKey& key_;
    const state::Account owner_;
};

// Checks that payloads without a usable status are reads, and that Retry-After goes away once the
// authorization is no longer pending.
TEST_F(AuthorizationHandlersTest, AReadAnswersTheObjectAndAsksForPatienceWhilePending) {
    const state::Order order = add_order(owner_, {"a.example"});
    const std::string id = authz_of(order);
    // In turn: nothing at all, no status member, an unknown status name, text that is not JSON,
    // and JSON that is not an object.
    for (const std::string_view payload : {"", "{}", R"({"status":"bogus"})", "not json", R"(["deactivated"])"}) {
        SCOPED_TRACE(payload);
        const http::Response reply = post_authz(key_, owner_, id, payload);
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The expected body is rendered from the stored authorization, so the reply has to show
        // its current state.
        EXPECT_EQ(reply.body, authorization_json_response(*stored_authorization(id)).body);
        EXPECT_EQ(header_names(reply), (std::vector<std::string>{"content-type", "Replay-Nonce", "Retry-After"}));
        EXPECT_EQ(header(reply, "Retry-After"), "30");
    }
    // None of the five payloads may have changed the authorization, not even the array that
    // contains the word deactivated.
    EXPECT_EQ(stored_authorization(id)->status, AuthorizationStatus::Pending);

    // Sets the status in the store directly, so no challenge has to be answered; value() makes the
    // test fail if the store refuses.
    engine().authorizations.value.set_authorization_status(id, AuthorizationStatus::Valid, base::UtcTime::now()).value();
    const http::Response valid = post_authz(key_, owner_, id);
    EXPECT_EQ(member(valid, "status"), "valid");
    EXPECT_EQ(header_names(valid), (std::vector<std::string>{"content-type", "Replay-Nonce"}));
}

// Checks ownership in both directions: the stranger is refused the owner's authorization, and the
// owner is refused the stranger's.
TEST_F(AuthorizationHandlersTest, OnlyTheOwnerReadsOrDeactivates) {
    const state::Account other = add_account(stranger());
    const state::Order order = add_order(owner_, {"a.example"});
    // Put into the store by hand under the other account's id, and so not reached through an order
    // made by add_order.
    auto preauth = engine::Authorization::create_with_challenges({"dns", "p.example"}, "", other.id, testing::kBase);
    engine().authorizations.value.insert_authorization_evicting_expired(preauth);

    // Reading and deactivating are refused with the same text, so one expected value serves both.
    const std::string refusal = "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Account does not own this authorization";
    EXPECT_EQ(problem_of(post_authz(stranger(), other, authz_of(order))), refusal);
    EXPECT_EQ(problem_of(deactivate(stranger(), other, authz_of(order))), refusal);
    EXPECT_EQ(problem_of(post_authz(key_, owner_, preauth.id)), refusal);
    // The same authorization opens for its own account, so the refusal just above was about the
    // account and not about how the authorization was made.
    EXPECT_EQ(post_authz(stranger(), other, preauth.id).status, 200);
    // The refused deactivation must have left both the authorization and its order alone.
    EXPECT_EQ(stored_authorization(authz_of(order))->status, AuthorizationStatus::Pending);
    EXPECT_EQ(stored_order(order.id)->status, state::OrderStatus::Pending);
    // An id that does not exist is a 404 and not the ownership refusal, since there is no owner to
    // compare with.
    EXPECT_EQ(problem_of(post_authz(key_, owner_, "nothing")),
              "404 urn:ietf:params:acme:error:malformed Authorization not found: nothing");
}

// Follows one deactivation through its effects: on the challenges, the log, the order and a later
// finalization.
TEST_F(AuthorizationHandlersTest, DeactivationEndsTheOpenChallengesAndTheOrderBehindIt) {
    const state::Order order = add_order(owner_, {"a.example"}, state::OrderStatus::Ready);
    const std::string id = authz_of(order);
    // Together with the untouched challenge at index 0 this gives three different starting points:
    // as created, processing and valid.
    set_challenge(id, 1, ChallengeStatus::Processing);
    set_challenge(id, 2, ChallengeStatus::Valid);
    // Has to exist before the request is run, or the INFO line would be missed.
    LogCapture log;
    const http::Response reply = deactivate(key_, owner_, id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(header_names(reply), (std::vector<std::string>{"content-type", "Replay-Nonce"}));
    EXPECT_EQ(member(reply, "status"), "deactivated");
    std::vector<std::string> challenge_statuses;
    for (const auto& challenge : member(reply, "challenges")) challenge_statuses.push_back(challenge.at("status"));
    // Deactivation turns the untouched and the processing challenge invalid, while the one already
    // valid keeps its result.
    EXPECT_EQ(challenge_statuses, (std::vector<std::string>{"invalid", "invalid", "valid"}));
    EXPECT_EQ(reply.body, authorization_json_response(*stored_authorization(id)).body);
    EXPECT_EQ(log.count(Level::Info, "drelm_acme::server::handlers", "Authorization " + id + " deactivated (RFC 8555 §7.4.2)"),
              1u);
    // The order was Ready, so it still depended on this authorization and falls with it.
    EXPECT_EQ(stored_order(order.id)->status, state::OrderStatus::Invalid);
    // The ready order can no longer be finalized.
    const std::string target = "/order/" + order.id + "/finalize";
    EXPECT_EQ(problem_of(run(finalize_order(state_, order.id, post(target, kid_body(key_, owner_, target, "{}"))))),
              "403 urn:ietf:params:acme:error:orderNotReady Order not ready for finalization");

    // Deactivating is not repeatable: the second request finds the state Deactivated and gets a
    // 400 that names it.
    EXPECT_EQ(problem_of(deactivate(key_, owner_, id)),
              "400 urn:ietf:params:acme:error:malformed Malformed request: Cannot deactivate authorization in Deactivated state");
}

// Checks first which stored states allow a deactivation, then which requested statuses are refused
// outright.
TEST_F(AuthorizationHandlersTest, OnlyPendingAndValidAuthorizationsDeactivateAndOnlyDeactivationIsAsked) {
    struct Case {
        AuthorizationStatus status;
        std::string problem;  // empty: deactivated
    };
    const std::vector<Case> cases = {
        {AuthorizationStatus::Pending, ""},
        {AuthorizationStatus::Valid, ""},
        {AuthorizationStatus::Invalid, "Cannot deactivate authorization in Invalid state"},
        {AuthorizationStatus::Expired, "Cannot deactivate authorization in Expired state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(engine::to_string(c.status));
        // Each row needs a fresh order, because a successful deactivation cannot be undone. The
        // order is already Valid, which lets the last check show that a completed order is not
        // dragged along.
        const state::Order order = add_order(owner_, {"a.example"}, state::OrderStatus::Valid);
        const std::string id = authz_of(order);
        engine().authorizations.value.set_authorization_status(id, c.status, base::UtcTime::now()).value();
        const http::Response reply = deactivate(key_, owner_, id);
        if (c.problem.empty()) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(stored_authorization(id)->status, AuthorizationStatus::Deactivated);
        } else {
            EXPECT_EQ(problem_of(reply), "400 urn:ietf:params:acme:error:malformed Malformed request: " + c.problem);
            // A refusal must leave the stored status as the row set it.
            EXPECT_EQ(stored_authorization(id)->status, c.status);
        }
        // A valid order stays valid.
        EXPECT_EQ(stored_order(order.id)->status, state::OrderStatus::Valid);
    }
    const std::string id = authz_of(add_order(owner_, {"a.example"}));
    // Both names are real authorization statuses, so they are read as updates and refused. An
    // unknown name such as "bogus" would be answered as a read instead.
    for (const std::string_view payload : {R"({"status":"valid"})", R"({"status":"revoked"})"})
        EXPECT_EQ(problem_of(post_authz(key_, owner_, id, payload)),
                  "400 urn:ietf:params:acme:error:malformed Malformed request: Only status \"deactivated\" is allowed for "
                  "authorization updates (RFC 8555 §7.4.2)");
    EXPECT_EQ(stored_authorization(id)->status, AuthorizationStatus::Pending);
}

// Each body fails at a different step of the request check, and after each one the authorization
// and its order must be as before.
TEST_F(AuthorizationHandlersTest, ARefusedDeactivationChangesNothing) {
    const state::Order order = add_order(owner_, {"a.example"});
    const std::string id = authz_of(order);
    // A second authorization of the same owner, so that the first case differs from a good request
    // in its url alone.
    const std::string other_id = authz_of(add_order(owner_, {"b.example"}));
    const std::string payload = R"({"status":"deactivated"})";
    struct Case {
        std::string name;
        std::string body;
        std::string problem;
    };
    // The first body is validly signed, but for another url. The second names the owner's kid but
    // is signed by a different key, so it fails against the owner's. The third has a good
    // signature with an embedded jwk, which names no account.
    const std::vector<Case> cases = {
        {"another authorization's url", kid_body(key_, owner_, "/authz/" + other_id, payload),
         "403 urn:ietf:params:acme:error:unauthorized Unauthorized: JWS url mismatch: expected " + url("/authz/" + id)},
        {"a signature of another key", kid_body(stranger(), owner_, "/authz/" + id, payload),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: JWS signature verification failed"},
        {"no kid", signed_body(key_, {{"jwk", state::to_json(key_.jwk())}}, url("/authz/" + id), payload),
         "401 urn:ietf:params:acme:error:accountDoesNotExist Account required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Response reply =
            run(get_or_deactivate_authorization(state_, id, post("/authz/" + id, c.body)));
        EXPECT_EQ(problem_of(reply), c.problem);
        EXPECT_EQ(stored_authorization(id)->status, AuthorizationStatus::Pending);
        EXPECT_EQ(stored_order(order.id)->status, state::OrderStatus::Pending);
    }
}

// Makes the order impossible to save and checks that the authorization is not deactivated on its
// own, which would leave the two out of step.
TEST_F(AuthorizationHandlersTest, AnOrderTheStoreCannotInvalidateKeepsTheAuthorizationAsItWas) {
    state::testing::ScratchDir dir;
    // Has to come before add_order, so that the order is kept in this file store and not in the
    // one the fixture started with.
    engine().orders.value = state::FileOrderStore::open(dir.path()).value();
    const state::Order order = add_order(owner_, {"a.example"});
    // A regular file takes the place of the orders folder, so nothing can be written beneath that
    // path any more.
    std::filesystem::remove_all(dir.path() / "orders");
    state::testing::write_text(dir.path() / "orders", "not a folder");
    const http::Response reply = deactivate(key_, owner_, authz_of(order));
    // Only the start is compared, because the rest of the message is the store's own description
    // of the failure.
    EXPECT_THAT(problem_of(reply), ::testing::StartsWith("500 urn:ietf:params:acme:error:serverInternal Internal error: "
                                                         "Failed to invalidate order " + order.id + ": "));
    EXPECT_EQ(stored_authorization(authz_of(order))->status, AuthorizationStatus::Pending);
}

// Starts two deactivations on one io_context, so they can interleave wherever a handler suspends.
// Just one may find the authorization still open.
TEST_F(AuthorizationHandlersTest, OfTwoDeactivationsAtOnceOneIsRefused) {
    const std::string id = authz_of(add_order(owner_, {"a.example"}));
    // Two separately signed bodies, because an ACME nonce is good for one request: a body sent
    // twice would be refused for its nonce.
    const std::string first = kid_body(key_, owner_, "/authz/" + id, R"({"status":"deactivated"})");
    const std::string second = kid_body(key_, owner_, "/authz/" + id, R"({"status":"deactivated"})");
    boost::asio::io_context context;
    std::vector<http::Response> replies;
    for (const std::string* body : {&first, &second})
        boost::asio::co_spawn(
            context,
            [&, body]() -> boost::asio::awaitable<void> {
                replies.push_back(co_await get_or_deactivate_authorization(state_, id, post("/authz/" + id, *body)));
            },
            boost::asio::detached);
    context.run();
    // detached drops an exception that ends a coroutine, so a missing reply is the sign of one.
    // The check also guards the indexing below.
    ASSERT_EQ(replies.size(), 2u);
    // Which request wins is not fixed, so the statuses are compared without regard to order. 400
    // is also what a second deactivation gets in the sequential test above.
    std::multiset<std::uint16_t> statuses{replies[0].status, replies[1].status};
    EXPECT_EQ(statuses, (std::multiset<std::uint16_t>{200, 400}));
}

// Takes one challenge to success, then checks the refusals for a foreign account and for an empty
// body.
TEST_F(AuthorizationHandlersTest, AChallengeResponseGoesToTheEngineWithItsBody) {
    // Replaces the real validation with one that succeeds at once, so no network is needed and the
    // challenge is valid by the time the reply is made.
    engine().validate_challenge = [](engine::Challenge, std::string, std::string,
                                     std::optional<std::string>) -> boost::asio::awaitable<bool> { co_return true; };
    const state::Order order = add_order(owner_, {"a.example"});
    const engine::Challenge challenge = stored_authorization(authz_of(order))->challenges.at(0);
    const std::string target = "/chall/" + challenge.id;
    const http::Response reply = run(respond_to_challenge(state_, challenge.id, post(target, kid_body(key_, owner_, target, "{}"))));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(header_names(reply), (std::vector<std::string>{"content-type", "Replay-Nonce", "link"}));
    EXPECT_EQ(header(reply, "link"), "<" + url("/authz/") + authz_of(order) + ">;rel=\"up\"");
    const auto answered = engine().authorizations.value.get_challenge(challenge.id);
    // Compared with the challenge as stored afterwards, so the outcome has to be recorded and not
    // merely reported.
    EXPECT_EQ(reply.body, answered->to_json().dump());
    EXPECT_EQ(member(reply, "status"), "valid");

    const state::Account other = add_account(stranger());
    // A new challenge that nobody has answered, so the refusal below can come from the account
    // alone.
    const engine::Challenge next = stored_authorization(authz_of(add_order(owner_, {"b.example"})))->challenges.at(0);
    const std::string next_target = "/chall/" + next.id;
    EXPECT_EQ(problem_of(run(respond_to_challenge(state_, next.id, post(next_target, kid_body(stranger(), other, next_target, "{}"))))),
              "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Challenge belongs to another account");
    // An empty body is no JWS, so it fails before any account is known, and the problem reply
    // still has to carry a nonce.
    const http::Response empty = run(respond_to_challenge(state_, next.id, post(next_target, "")));
    EXPECT_THAT(problem_of(empty), ::testing::StartsWith("400 urn:ietf:params:acme:error:malformed Invalid JWS: "));
    EXPECT_EQ(header(empty, "Replay-Nonce").size(), 43u);
}

}  // namespace
}  // namespace drelm::acme::endpoints
