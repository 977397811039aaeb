/*
 * Drives process_new_order with signed requests and checks the answer, the stored state, the log
 * lines and, in the last two tests, the database rows. The first fixture holds a domain policy and
 * one account, and its helpers build a payload, sign it and run the coroutine to its end. Refusals
 * are compared as text through verdict, which pins both the kind of error and its wording. Several
 * tests also check that the locks are free afterwards, since an early return must not leave one
 * held.
 */
#include <utility>  // before any Asio header

#include "acme/engine/new_order.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "acme/engine/new_account.hpp"
#include "acme/engine/pre_authorization.hpp"
#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/engine/testing/order_test_support.hpp"
#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using base::log::Level;
using state::testing::LogCapture;
using testing::challenge_types;
using testing::EngineFixture;
using testing::key_of;
using testing::run;
using testing::url;
using testing::verdict;
namespace asio = boost::asio;

// Log checks match on target as well as text, so this must equal the target the code logs under.
constexpr std::string_view kTarget = "drelm_acme::server::processing";

using IdentifierList = std::vector<std::pair<std::string, std::string>>;

// Starts from an explicit array, so an empty list becomes [] and not null. The ordered type keeps
// "type" before "value" in the text.
nlohmann::ordered_json identifiers_json(const IdentifierList& identifiers) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [type, value] : identifiers) list.push_back(nlohmann::ordered_json{{"type", type}, {"value", value}});
    return list;
}
// Writes only the identifiers, leaving out notBefore and notAfter; tests that need those pass
// their JSON as raw text.
std::string order_payload(const IdentifierList& identifiers) {
    return nlohmann::ordered_json{{"identifiers", identifiers_json(identifiers)}}.dump();
}

// Every test starts with its own policy and one account, and calls the order code directly rather
// than through a server. Wildcards are off unless a test turns them on.
class NewOrderTest : public EngineFixture {
protected:
    // "**.shop.example" admits the bare name as well as names below it and its wildcard, as the
    // tests show, while "bücher.example" is listed without a prefix. The two denied names also
    // fall under "**.example.com", so refusing them shows that a denial outweighs an allowance.
    NewOrderTest() {
        state_.domain_policy = DomainPolicy({"**.shop.example", "bücher.example", "**.example.com"},
                                            {"denied.example.com", "*.locked.example.com"});
        account_ = add_account(key_of(JwsAlgorithm::ES256));
    }

    // Takes the payload as raw text, so that malformed JSON can be sent too; the overload below
    // covers well-formed lists.
    AcmeResult<state::Order> new_order(std::string_view payload) { return new_order_for(account_, payload); }
    AcmeResult<state::Order> new_order(const IdentifierList& identifiers) { return new_order(order_payload(identifiers)); }
    // Signs with the ES256 test key whichever account is given, so that account must have been
    // added with this key. The body is kept in a local because process_new_order gets only a view
    // of it, and run finishes before it goes away.
    AcmeResult<state::Order> new_order_for(const state::Account& account, std::string_view payload) {
        const std::string body = kid_request(key_of(JwsAlgorithm::ES256), account, "/new-order", payload);
        return run(process_new_order(state_, base::as_bytes(body)));
    }
    // Goes through the real pre-authorization endpoint, so the identifier is put into its one form
    // there as well.
    AcmeResult<Authorization> new_authz(const state::Account& account, std::string_view type, std::string_view value) {
        const std::string payload = nlohmann::ordered_json{{"identifier", {{"type", type}, {"value", value}}}}.dump();
        const std::string body = kid_request(key_of(JwsAlgorithm::ES256), account, "/new-authz", payload);
        return run(process_new_authz(state_, base::as_bytes(body)));
    }
    // A pre-authorization of `account` for the identifier, made valid as a proven challenge does.
    Authorization valid_preauthorization(const state::Account& account, std::string_view type, std::string_view value) {
        // The status is set directly in the maps, with no challenge answered. The result is a
        // copy, so later changes in the maps do not show in it.
        const auto made = new_authz(account, type, value);
        EXPECT_TRUE(made) << verdict(made);
        return *state_.authorizations.value.set_authorization_status(made->id, AuthorizationStatus::Valid,
                                                                    base::UtcTime::now()).value();
    }

    // Cuts the prefix off and looks up the remainder as the id. Both a URL of another shape and an
    // unknown id come back empty, so one ASSERT covers the two.
    std::optional<Authorization> authorization_at(std::string_view authz_url) const {
        const std::string prefix = url("/authz/");
        if (!authz_url.starts_with(prefix)) return std::nullopt;
        return state_.authorizations.value.get_authorization(authz_url.substr(prefix.size()));
    }
    // The guards are temporaries that release at the end of the return statement, so asking does
    // not leave the locks taken. It gives false if either lock is held at that moment.
    bool locks_free() {
        return state_.authorizations.lock.try_lock().has_value() && state_.orders.lock.try_lock().has_value();
    }

    // The account the new_order overloads sign for.
    state::Account account_;
};

TEST_F(NewOrderTest, MakesAPendingOrderWithOneNewAuthorizationPerIdentifierInRequestOrder) {
    // Needed for the first identifier: with wildcards off the whole order would be refused.
    state_.settings.allow_wildcards = true;
    // Must exist before the request runs, since the log lines checked below are written during it.
    LogCapture log;
    const auto order = new_order({{"dns", "*.shop.example"}, {"dns", "shop.example"}, {"ip", "192.0.2.7"}});
    ASSERT_TRUE(order) << verdict(order);

    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(order->id.size(), 36u);
    EXPECT_EQ(order->account_id, account_.id);
    EXPECT_EQ(order->status, state::OrderStatus::Pending);
    EXPECT_EQ(order->finalize, url("/order/") + order->id + "/finalize");
    // Seven days: 7 * 86,400 = 604,800 seconds, counted from the order's own creation time so that
    // the check does not depend on the clock.
    EXPECT_EQ(order->expires, order->created_at + std::chrono::seconds(604'800));
    EXPECT_FALSE(order->not_before || order->not_after || order->certificate || order->error);
    // The store must hold exactly what was answered, compared as a whole.
    EXPECT_EQ(state_.orders.value->get(order->id), *order);

    // Listed by identifier: the wildcard can be proven only by DNS, the plain name in all three
    // ways, and the address in the two ways that need no DNS record.
    const std::vector<std::vector<std::string>> offered = {
        {"dns-01"}, {"http-01", "dns-01", "tls-alpn-01"}, {"http-01", "tls-alpn-01"}};
    ASSERT_EQ(order->authorizations.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto authz = authorization_at(order->authorizations[i]);
        ASSERT_TRUE(authz);
        // Same index on both sides, which pins that the URLs follow the order of the identifiers.
        EXPECT_EQ(authz->identifier, order->identifiers[i]);
        EXPECT_EQ(authz->status, AuthorizationStatus::Pending);
        EXPECT_EQ(authz->order_id, order->id);
        EXPECT_EQ(authz->account_id, account_.id);
        // For a name that is no wildcard the flag is absent, not false.
        EXPECT_EQ(authz->wildcard, i == 0 ? std::optional<bool>(true) : std::nullopt);
        EXPECT_EQ(challenge_types(*authz), offered[i]);
        for (const Challenge& challenge : authz->challenges) {
            EXPECT_EQ(challenge.authz_id, authz->id);
            EXPECT_EQ(challenge.url, url("/chall/") + challenge.id);
        }
    }
    // 1 + 3 + 2 challenges for the three identifiers, and none left over from anything else.
    EXPECT_EQ(state_.authorizations.value.challenge_count(), 6u);
    EXPECT_TRUE(log.has(Level::Info, kTarget,
                        "Wildcard identifier *.shop.example - DNS-01 challenge required (actual DNS TXT verification)"));
    EXPECT_TRUE(log.has(Level::Info, kTarget, "IP identifier 192.0.2.7 - HTTP-01 and TLS-ALPN-01 challenges offered (RFC 8738)"));
    // The policy is asked once for the whole order and not once for each identifier, hence a
    // single line for three identifiers.
    EXPECT_EQ(log.count_starting(Level::Info, kDomainPolicyLogTarget, "Domain policy: order APPROVED — all identifiers passed"),
              1u);
    EXPECT_TRUE(locks_free());

    // An empty list makes an order with nothing to authorize.
    const auto empty = new_order(IdentifierList{});
    // No authorization is reused here either, so this goes through the case where both counts are
    // zero.
    ASSERT_TRUE(empty) << verdict(empty);
    EXPECT_TRUE(empty->authorizations.empty());
    EXPECT_TRUE(empty->identifiers.empty());
}

// The order and its authorizations hold the identifiers in their one form, whatever the spelling.
TEST_F(NewOrderTest, IdentifiersEnterTheOrderInTheirOneForm) {
    // The value is given as sent and as it must come out; the type is expected back unchanged.
    struct Case { std::string type, sent, normal; };
    const Case cases[] = {
        {"dns", "Shop.EXAMPLE", "shop.example"},
        {"dns", "ＳＨＯＰ。Example", "shop.example"},  // full-width letters, ideographic full stop
        {"dns", "www.Bücher.example", "www.xn--bcher-kva.example"},
        {"dns", "xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"ip", " 192.0.2.7\u3000", "192.0.2.7"},  // Unicode white space around it
        {"ip", "2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
    };
    // Replaces the fixture's policy, which lists only bücher.example itself and so would refuse
    // the www name. The addresses need no entry, since the allowed list is applied to DNS names.
    state_.domain_policy = DomainPolicy({"**.shop.example", "**.bücher.example"}, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        const auto order = new_order({{c.type, c.sent}});
        ASSERT_TRUE(order) << verdict(order);
        const Identifier normal{c.type, c.normal};
        // The order and its authorization are checked separately because the order's list is
        // filled before the checks and the authorization is made later, inside the loop.
        EXPECT_THAT(order->identifiers, ElementsAre(normal));
        EXPECT_EQ(authorization_at(order->authorizations.at(0))->identifier, normal);
    }
}

TEST_F(NewOrderTest, DuplicatesAreJudgedInTheOneFormAndNamedAsSent) {
    struct Case { IdentifierList identifiers; std::string named; };
    const Case cases[] = {
        {{{"dns", "shop.example"}, {"dns", "SHOP.example"}}, "dns SHOP.example"},
        {{{"dns", "shop.example"}, {"dns", "ＳＨＯＰ．ｅｘａｍｐｌｅ"}}, "dns ＳＨＯＰ．ｅｘａｍｐｌｅ"},
        {{{"dns", "a.shop.example"}, {"dns", "b.shop.example"}, {"dns", "A.Shop.Example"}}, "dns A.Shop.Example"},
        {{{"ip", "192.0.2.7"}, {"ip", " 192.0.2.7 "}}, "ip  192.0.2.7 "},
        {{{"ip", "2001:db8::1"}, {"ip", "2001:DB8:0::0:1"}}, "ip 2001:DB8:0::0:1"},
        // Identifiers without a form compare by type and value lower-cased.
        {{{"DNS", "A.example"}, {"DNS", "a.EXAMPLE"}}, "DNS a.EXAMPLE"},
        {{{"dns", "bad..Shop.example"}, {"dns", "BAD..shop.example"}}, "dns BAD..shop.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        EXPECT_EQ(verdict(new_order(c.identifiers)),
                  "Malformed: Malformed request: Duplicate identifier in order: " + c.named);
        // Duplicates are looked for before the first insertion, so even the identifiers ahead of
        // the duplicate leave nothing behind.
        EXPECT_EQ(state_.authorizations.value.authorization_count(), 0u);
        // The refusal returns while the maps' lock is held, so this shows that the early return
        // releases it.
        EXPECT_TRUE(locks_free());
    }
    // The same value under two types is two identifiers.
    EXPECT_TRUE(new_order({{"dns", "shop.example"}, {"ip", "192.0.2.7"}}));
}

// Duplicates are refused before the policy is asked, and the policy before any identifier's
// own fault; what an identifier fault leaves behind stays unreachable.
TEST_F(NewOrderTest, RefusalsComeInTheirOrder) {
    struct Case { IdentifierList identifiers; std::string refusal; };
    // Shared by two cases that put an identifier without a form first and the denied name second.
    // The policy's refusal must still win, because a missing form is reported only in the later
    // loop.
    const std::string denied = "RejectedIdentifier: Rejected identifier: Domain 'denied.example.com' is denied by policy "
                               "(matches 'denied.example.com')";
    // The cases build up authorizations in the same maps, so adding, removing or reordering
    // identifiers here can change the count checked at the end.
    const Case cases[] = {
        {{{"dns", "denied.example.com"}, {"dns", "Denied.Example.com"}},
         "Malformed: Malformed request: Duplicate identifier in order: dns Denied.Example.com"},
        {{{"DNS", "shop.example"}, {"dns", "denied.example.com"}}, denied},
        {{{"ip", "[2001:db8::1]"}, {"dns", "denied.example.com"}}, denied},
        // The policy judges the one form and quotes the name as sent.
        {{{"dns", "ＤＥＮＩＥＤ.example.com"}},
         "RejectedIdentifier: Rejected identifier: Domain 'ＤＥＮＩＥＤ.example.com' is denied by policy "
         "(matches 'denied.example.com')"},
        {{{"dns", "*.locked.example.com"}},
         "RejectedIdentifier: Rejected identifier: Domain '*.locked.example.com' is denied by policy "
         "(matches '*.locked.example.com')"},
        {{{"dns", "other.example"}},
         "RejectedIdentifier: Rejected identifier: Domain 'other.example' is not in the allowed domains list"},
        {{{"ip", "10.0.0.1"}, {"DNS", "shop.example"}}, "Malformed: Malformed request: Unsupported identifier type: DNS"},
        {{{"ip", "[2001:db8::1]"}}, "Malformed: Malformed request: Invalid IP address: [2001:db8::1]"},
        {{{"ip", " 192.0.2.7:80 "}}, "Malformed: Malformed request: Invalid IP address: 192.0.2.7:80"},
        {{{"dns", "a.shop.example"}, {"dns", "*.shop.example"}},
         "RejectedIdentifier: Rejected identifier: Wildcard certificates are disabled. Contact administrator to enable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        EXPECT_EQ(verdict(new_order(c.identifiers)), c.refusal);
        // No refused order may reach the store, whichever check turned it down.
        EXPECT_TRUE(state_.orders.value->list().empty());
        EXPECT_TRUE(locks_free());
    }
    // Of all these, only the identifiers before a refused one got authorizations: 10.0.0.1 and
    // a.shop.example.
    EXPECT_EQ(state_.authorizations.value.authorization_count(), 2u);
}

TEST_F(NewOrderTest, AWildcardWhileWildcardsAreOffIsRefusedWithAWarning) {
    LogCapture log;
    // Sent with capitals but logged below in lower case: this warning names the one form, unlike
    // the policy's refusals, which quote the name as sent.
    EXPECT_EQ(verdict(new_order({{"dns", "*.SHOP.example"}})),
              "RejectedIdentifier: Rejected identifier: Wildcard certificates are disabled. Contact administrator to enable.");
    EXPECT_TRUE(log.has(Level::Warn, kTarget,
                        "Wildcard certificate request for *.shop.example REJECTED - wildcards disabled by policy"));
}

TEST_F(NewOrderTest, ThePayloadIsReadStrictlyAndAValidityOfItsOwnIsRefused) {
    // The bare array, reused below to build the payload in its array form, where values stand in
    // field order: identifiers, notBefore, notAfter.
    const std::string identifiers = identifiers_json({{"dns", "shop.example"}}).dump();
    // Only the start of the verdict is given, so that the parser's closing details, such as a
    // position, need not be spelled out.
    struct Case { std::string payload; std::string verdict_start; };
    const Case cases[] = {
        {"", "InvalidJws: Invalid JWS: Empty payload"},
        {"{}", "InvalidJws: Invalid JWS: Invalid JSON payload: missing field `identifiers`"},
        {R"({"identifiers": [], "identifiers": []})", "InvalidJws: Invalid JWS: Invalid JSON payload: duplicate field `identifiers`"},
        {R"({"identifiers": "shop.example"})", "InvalidJws: Invalid JWS: Invalid JSON payload: invalid type: string"},
        {R"({"identifiers": [{"type": "dns"}]})", "InvalidJws: Invalid JWS: Invalid JSON payload: missing field `value`"},
        {R"({"identifiers": []} x)", "InvalidJws: Invalid JWS: Invalid JSON payload: "},
        {R"({"identifiers": [], "notBefore": "tomorrow"})", "InvalidJws: Invalid JWS: Invalid JSON payload: Invalid date-time: "},
        {R"({"identifiers": [], "notAfter": 1700000000})", "InvalidJws: Invalid JWS: Invalid JSON payload: invalid type: integer"},
        // Read for form, then refused: the server cannot honour them.
        {R"({"identifiers": [], "notBefore": "2030-01-01T00:00:00Z"})",
         "Malformed: Malformed request: notBefore and notAfter are not supported"},
        {R"({"identifiers": [], "notAfter": "2030-01-01 00:00:00 UTC"})",
         "Malformed: Malformed request: notBefore and notAfter are not supported"},
        // Accepted: nulls, unknown members, the array forms of the record and of an identifier.
        {R"({"identifiers": [], "notBefore": null, "notAfter": null, "profile": "x"})", "ok"},
        {"[" + identifiers + ", null, null]", "ok"},
        {R"({"identifiers": [["dns", "shop.example"]]})", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // An accepted payload gives "ok", so one comparison serves both refusals and acceptances.
        EXPECT_THAT(verdict(new_order(c.payload)), StartsWith(c.verdict_start));
    }
    // A refusal of the front comes first: a request signed for another endpoint.
    const std::string body = kid_request(key_of(JwsAlgorithm::ES256), account_, "/new-authz", order_payload({}));
    // The body is properly signed with the account's key; only its url is wrong. The error names
    // the endpoint that was called.
    EXPECT_EQ(verdict(run(process_new_order(state_, base::as_bytes(body)))),
              "Unauthorized: Unauthorized: JWS url mismatch: expected " + url("/new-order"));
}

TEST_F(NewOrderTest, AValidPreAuthorizationOfTheSameAccountIsReused) {
    // Made from "Shop.example" and found again below for "SHOP.EXAMPLE": the search compares the
    // one form, so neither spelling has to match the other.
    const Authorization reusable = valid_preauthorization(account_, "dns", "Shop.example");
    const Authorization address = valid_preauthorization(account_, "ip", "2001:db8::1");
    // A second account with the same key, so that only the account id can keep its
    // pre-authorization from being used for the first account.
    const state::Account other = add_account(key_of(JwsAlgorithm::ES256));
    const Authorization others = valid_preauthorization(other, "dns", "a.shop.example");
    // Left pending on purpose: right account and right name, but nothing proven yet.
    const auto pending = new_authz(account_, "dns", "b.shop.example");
    ASSERT_TRUE(pending);
    // Valid, but past its expiry.
    Authorization expired = Authorization::create_at(base::UtcTime::now() - std::chrono::hours(24 * 8),
                                                     base::Uuid::new_v4().to_string(), {"dns", "c.shop.example"}, "",
                                                     account_.id);
    // The endpoint would date the authorization now, so this one is built by hand, eight days
    // back, and its status is set directly. Expiry is then the only thing that rules it out.
    expired.status = AuthorizationStatus::Valid;
    state_.authorizations.value.insert_authorization_evicting_expired(expired);

    LogCapture log;
    // The first two may be reused. The other three each miss one condition: the account, the
    // status or the expiry.
    const auto order = new_order({{"dns", "SHOP.EXAMPLE"}, {"ip", "2001:DB8::0:1"}, {"dns", "a.shop.example"},
                                  {"dns", "b.shop.example"}, {"dns", "c.shop.example"}});
    ASSERT_TRUE(order) << verdict(order);
    ASSERT_EQ(order->authorizations.size(), 5u);
    EXPECT_EQ(order->authorizations[0], url("/authz/") + reusable.id);
    EXPECT_EQ(order->authorizations[1], url("/authz/") + address.id);
    for (std::size_t i = 2; i < 5; ++i) {
        const auto made = authorization_at(order->authorizations[i]);
        ASSERT_TRUE(made);
        // A pre-authorization has an empty order_id, so finding this order's id proves the
        // authorization was made for it.
        EXPECT_EQ(made->order_id, order->id) << i;  // new, not another account's, a pending or an expired one
    }
    EXPECT_NE(order->authorizations[2], url("/authz/") + others.id);
    // The line names the identifier in its one form, though it was sent in capitals, and appears
    // once.
    EXPECT_EQ(log.count(Level::Info, kTarget,
                        fmt::format("Order {} reuses pre-authorization {} for dns shop.example", order->id, reusable.id)),
              1u);
    // Two of five reused is not enough: three authorizations still have to be proven.
    EXPECT_EQ(order->status, state::OrderStatus::Pending);
    // The reused authorization is left as it was: still the pre-authorization, still valid.
    const auto still = state_.authorizations.value.get_authorization(reusable.id);
    // The empty order_id marks a pre-authorization. The order only links to it and does not take
    // it over, so further orders can reuse it, as the next one does.
    EXPECT_EQ(still->order_id, "");
    EXPECT_EQ(still->status, AuthorizationStatus::Valid);

    // Nothing left to prove: the order starts ready.
    const auto ready = new_order({{"ip", "2001:db8::1"}, {"dns", "shop.example"}});
    // Two of two reused, and named in the opposite order to the first request, so the search does
    // not depend on position.
    ASSERT_TRUE(ready) << verdict(ready);
    EXPECT_EQ(ready->status, state::OrderStatus::Ready);
    // The stored copy must be ready as well: the status is set before save_order and not patched
    // in afterwards.
    EXPECT_EQ(state_.orders.value->get(ready->id)->status, state::OrderStatus::Ready);
}

// The order is stored after its authorizations are in and the maps' lock is given up, so that
// other new orders and challenge responses need not wait for its file.
TEST_F(NewOrderTest, WaitsForTheOrderStoreWithoutHoldingTheMapsLockAndReleasesBoth) {
    const std::string body = kid_request(key_of(JwsAlgorithm::ES256), account_, "/new-order",
                                         order_payload({{"dns", "shop.example"}}));
    // Takes the order store's lock first, so that the request has to stop exactly where it wants
    // to store the order.
    auto orders_busy = state_.orders.lock.try_lock();
    ASSERT_TRUE(orders_busy);
    asio::io_context context;
    // Stays empty until the coroutine has returned, which tells "still waiting" from "answered
    // with an error".
    std::optional<AcmeResult<state::Order>> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await process_new_order(state_, base::as_bytes(body))); },
                   asio::detached);
    // Runs whatever is ready and returns without waiting, leaving the request parked at the held
    // lock.
    context.poll();
    EXPECT_FALSE(out);
    // A shared lock can be had only while nobody holds the lock exclusively, as process_new_order
    // does during its checks.
    EXPECT_TRUE(state_.authorizations.lock.try_lock_shared()) << "the maps' lock is held while waiting";
    // Lets the parked request go on; without it the run below could not bring the order to an end.
    orders_busy->unlock();
    // A context that poll has left stopped would make run return at once, so it is restarted
    // first.
    context.restart();
    context.run();
    ASSERT_TRUE(out && *out) << (out ? verdict(*out) : "not finished");
    EXPECT_TRUE(locks_free());
}

// A request signed by josepy, the library certbot signs with.
TEST_F(NewOrderTest, AnOrderSignedByJosepyIsTaken) {
    // Fixed in advance because the second request is signed before any account exists, and its
    // account URL has to name an id already.
    const std::string account_id = "0d6c4c1e-5b7a-4f4e-9a53-3e1f7b2c9d10";
    // Both requests are signed in one call, and the order's signature must later verify against
    // the key that the account request registers. Each carries a nonce of its own, as a nonce
    // serves for one request only.
    const auto signed_requests = testing::josepy_sign(
        "ES384", {{url("/new-acct"), state_.nonce_store.issue_nonce(), R"({"contact":["mailto:a@example.com"]})", std::nullopt},
                  {url("/new-order"), state_.nonce_store.issue_nonce(), order_payload({{"dns", "Shop.Example"}}),
                   url("/acct/") + account_id}});
    auto created = run(process_new_account(state_, base::as_bytes(signed_requests.bodies[0])));
    ASSERT_TRUE(created) << verdict(created);
    // The account comes back under an id of its own. It is stored again under the fixed one, so
    // that the account URL in the signed order finds it together with josepy's key.
    created->account.id = account_id;
    ASSERT_TRUE(state_.accounts.value->create(created->account));
    const auto order = run(process_new_order(state_, base::as_bytes(signed_requests.bodies[1])));
    ASSERT_TRUE(order) << verdict(order);
    EXPECT_EQ(order->account_id, account_id);
    // Sent as "Shop.Example", so the payload really passed through the usual reading and
    // normalizing.
    EXPECT_THAT(order->identifiers, ElementsAre(Identifier{"dns", "shop.example"}));
}

// ---- with PostgreSQL ----

class NewOrderDatabaseTest : public testing::DatabaseEngineFixture {};

// Mixes a wildcard, an address sent with spaces and an address already proven, so that the rows
// show the one form, the wildcard flag and the handling of reuse in a single order.
TEST_F(NewOrderDatabaseTest, TheOrderItsAuthorizationsAndTheirChallengesAreWrittenAsRows) {
    state_.settings.ca_id = "issuing-ca";
    state_.settings.allow_wildcards = true;
    state_.domain_policy = DomainPolicy({"**.shop.example"}, {});
    const state::Account account = database_account();
    // Made through the endpoint so that it has a database row of its own, without an order. It is
    // then marked valid in the maps, which is where the search for reuse looks.
    const Authorization reused = [&] {
        const auto made = run(process_new_authz(state_, base::as_bytes(kid_request(
                                  signer(), account, "/new-authz", R"({"identifier":{"type":"ip","value":"192.0.2.9"}})"))));
        EXPECT_TRUE(made) << verdict(made);
        return *state_.authorizations.value.set_authorization_status(made->id, AuthorizationStatus::Valid,
                                                                    base::UtcTime::now()).value();
    }();

    LogCapture log;
    const std::string payload = order_payload({{"dns", "*.Shop.example"}, {"ip", " 192.0.2.7 "}, {"ip", "192.0.2.9"}});
    const auto order = run(process_new_order(state_, base::as_bytes(kid_request(signer(), account, "/new-order", payload))));
    ASSERT_TRUE(order) << verdict(order);
    // An empty prefix fits every line, so this says that no warning at all was logged. It matters
    // because failed writes show up only as warnings.
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, ""), 0u);

    // The row's own id differs from the order id the client sees, and the authorization rows refer
    // to the former.
    const std::string order_row = query_one("SELECT id FROM acme_orders WHERE order_id = '" + order->id + "'");
    // Joins the columns into one text to compare them at once. All three identifiers are listed,
    // the reused one too, and the order is pending since only one of its three authorizations is
    // proven.
    EXPECT_EQ(query_one("SELECT account_id || '|' || ca_id || '|' || status || '|' || identifiers::text || '|' || "
                        "(not_before IS NULL AND not_after IS NULL) FROM acme_orders WHERE id = '" + order_row + "'"),
              account.id + R"(|issuing-ca|pending|[{"type": "dns", "value": "*.shop.example"}, )"
                           R"({"type": "ip", "value": "192.0.2.7"}, {"type": "ip", "value": "192.0.2.9"}]|true)");
    // Two new authorizations under the order's row; the reused pre-authorization keeps its own.
    EXPECT_THAT(query_rows("SELECT a.authz_id || '|' || a.identifier_value || '|' || a.wildcard || '|' || "
                           "(SELECT string_agg(c.type, ',' ORDER BY c.created_at, c.type) FROM acme_challenges c "
                           "WHERE c.authz_id = a.id) FROM acme_authorizations a WHERE a.order_id = '" + order_row +
                           "' ORDER BY a.identifier_value"),
                ElementsAre(authz_id_of(order->authorizations[0]) + "|*.shop.example|true|dns-01",
                            authz_id_of(order->authorizations[1]) + "|192.0.2.7|false|http-01,tls-alpn-01"));
    // The third URL leads to the pre-authorization, which is why the query above finds two rows
    // and not three.
    EXPECT_EQ(order->authorizations[2], url("/authz/") + reused.id);
    // Its row still stands once and without an order, so reuse neither copied nor relinked it.
    EXPECT_EQ(query_one("SELECT count(*) FROM acme_authorizations WHERE authz_id = '" + reused.id + "' AND order_id IS NULL"), "1");

    // An order of reused authorizations alone starts ready, in the database too.
    const auto ready = run(process_new_order(
        state_, base::as_bytes(kid_request(signer(), account, "/new-order", order_payload({{"ip", "192.0.2.9"}})))));
    ASSERT_TRUE(ready) << verdict(ready);
    EXPECT_EQ(ready->status, state::OrderStatus::Ready);
    // The row gets this status from a separate update after the insert, so this covers that second
    // statement.
    EXPECT_EQ(query_one("SELECT status FROM acme_orders WHERE order_id = '" + ready->id + "'"), "ready");
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, ""), 0u);
}

// The database goes away after the front has found the account: the order is still answered,
// and the one failed statement is all that is tried.
TEST_F(NewOrderDatabaseTest, AnUnreachableDatabaseCostsOneWarningAndNotTheOrder) {
    state_.domain_policy = DomainPolicy({"**.shop.example"}, {});
    const state::Account account = database_account();
    // Signed and kept ready beforehand, so that once the cut is armed the next statement is the
    // one the request itself makes to find the account.
    const std::string body = kid_request(signer(), account, "/new-order", order_payload({{"dns", "shop.example"}}));
    cut_database_after_next_statement();

    LogCapture log;
    const auto order = run(process_new_order(state_, base::as_bytes(body)));
    ASSERT_TRUE(order) << verdict(order);
    // The order's file is written before the database is tried, so the stored order is complete
    // despite the failure.
    EXPECT_EQ(state_.orders.value->get(order->id), *order);
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, fmt::format("Failed to persist ACME order {} to DB: Database error: ", order->id)), 1u);
    // The first check counts the order's own warning and this one counts all of them. Both being
    // one shows that the write stopped at the order's row, since a failed authorization would have
    // logged a second line.
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, ""), 1u) << "no authorization row is tried";
}

}  // namespace
}  // namespace drelm::acme::engine
