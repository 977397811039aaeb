// The order resources: new order, polling, the account's order list with its paging, and
// finalization with a real CA, through to the certificate download an independent verifier
// accepts; with the counters each of them keeps.

#include <utility>  // before any Asio header

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "acme/endpoints/authorization_handlers.hpp"
#include "acme/endpoints/certificate_handlers.hpp"
#include "acme/endpoints/acme_objects.hpp"
#include "acme/endpoints/order_handlers.hpp"
#include "acme/endpoints/testing/endpoint_fixture.hpp"
#include "acme/engine/testing/test_ca.hpp"
#include "base/encoding.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/csr.hpp"

namespace drelm::acme::endpoints {
namespace {

using core::algo::AlgorithmId;
using engine::JwsAlgorithm;
using state::OrderStatus;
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

class OrderHandlersTest : public EndpointFixture {
protected:
    // Each challenge passes at once without any host being contacted, so a test proves control of
    // a name just by answering its challenge.
    OrderHandlersTest() {
        engine().validate_challenge = [](engine::Challenge, std::string, std::string,
                                         std::optional<std::string>) -> boost::asio::awaitable<bool> { co_return true; };
    }

    // The path appears twice because kid_body signs for it and post sends to it; the two must
    // agree or the request is refused. The reply's status is left for the caller to check.
    http::Response order_for(const TestKey& key, const state::Account& account, const std::vector<std::string>& names) {
        nlohmann::ordered_json identifiers = nlohmann::ordered_json::array();
        for (const std::string& name : names) identifiers.push_back({{"type", "dns"}, {"value", name}});
        const nlohmann::ordered_json payload{{"identifiers", identifiers}};
        return run(new_order(state_, post("/new-order", kid_body(key, account, "/new-order", payload.dump()))));
    }
    // No payload is passed to kid_body, as this is a POST-as-GET read rather than a change to the
    // order.
    http::Response poll(const TestKey& key, const state::Account& account, const std::string& order_id) {
        const std::string target = "/order/" + order_id;
        return run(get_order(state_, order_id, post(target, kid_body(key, account, target))));
    }
    // The target is a parameter so that a test can add a query. The handler is called without a
    // router, so the account id from the path is passed to it separately.
    http::Response list(const TestKey& key, const state::Account& account, const std::string& target) {
        return run(list_account_orders(state_, account.id, post(target, kid_body(key, account, target))));
    }
    // The names must not be empty: the first becomes the subject and all of them become DNS names.
    // Asking for the names the order was made for gives a matching request. The certificate key is
    // new on each call and is not the account key.
    http::Response finalize(const TestKey& key, const state::Account& account, const std::string& order_id,
                            const std::vector<std::string>& names) {
        const auto leaf_key = core::algo::KeyPair::generate(AlgorithmId::EcdsaP256).value();
        const auto csr =
            core::cert::build_csr_der({.subject = core::cert::SubjectName(names.front()), .dns_names = names}, *leaf_key)
                .value();
        const std::string target = "/order/" + order_id + "/finalize";
        const nlohmann::ordered_json payload{{"csr", base::base64url_encode(csr)}};
        return run(finalize_order(state_, order_id, post(target, kid_body(key, account, target, payload.dump()))));
    }
    // Proves every authorization of the order by its http-01 challenge.
    void prove(const TestKey& key, const state::Account& account, const http::Response& order) {
        // The last segment of an authorization URL is its id in the store, which leads to the
        // challenge id without another request.
        for (const auto& authz_url : member(order, "authorizations")) {
            const auto authz = stored_authorization(last_segment(authz_url.get<std::string>()));
            ASSERT_TRUE(authz.has_value());
            const std::string challenge = authz->challenges.front().id;
            const std::string target = "/chall/" + challenge;
            // The payload "{}" is what marks the POST as an answer to the challenge; an empty
            // payload would be a read.
            const http::Response answered =
                run(respond_to_challenge(state_, challenge, post(target, kid_body(key, account, target, "{}"))));
            // ASSERT leaves this helper only, so a calling test goes on after a failure here and
            // has to look at the order's status itself.
            ASSERT_EQ(answered.status, 200) << answered.body;
        }
    }
};

TEST_F(OrderHandlersTest, NewOrderAnswers201WithItsUrlAndCountsOnlySuccess) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const http::Response reply = order_for(key, account, {"a.example", "b.example"});
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(header_names(reply), (std::vector<std::string>{"content-type", "location", "Replay-Nonce"}));
    const std::string location = header(reply, "location");
    EXPECT_THAT(location, ::testing::StartsWith(url("/order/")));
    EXPECT_EQ(member(reply, "finalize"), location + "/finalize");
    EXPECT_EQ(member(reply, "status"), "pending");
    // Each identifier gets its own authorization, so two names give two.
    EXPECT_EQ(member(reply, "authorizations").size(), 2u);
    for (const char* absent : {"notBefore", "notAfter", "error", "certificate"}) EXPECT_TRUE(member(reply, absent).is_null());
    const auto stored = stored_order(last_segment(location));
    ASSERT_TRUE(stored.has_value());
    // Both times come from the stored order, so the lifetime is compared exactly and does not
    // depend on how long the test takes.
    EXPECT_EQ(stored->expires.unix_seconds() - stored->created_at.unix_seconds(), state::kOrderLifetimeSeconds);
    EXPECT_EQ(engine().metrics.orders_created.load(), 1u);

    // The signed body is kept so that the same bytes can be sent twice. The first request uses up
    // the nonce inside it, which makes the second a replay.
    const std::string body = kid_body(key, account, "/new-order", R"({"identifiers":[{"type":"dns","value":"c.example"}]})");
    ASSERT_EQ(run(new_order(state_, post("/new-order", body))).status, 201);
    const http::Response refused = run(new_order(state_, post("/new-order", body)));
    EXPECT_EQ(problem_of(refused), "400 urn:ietf:params:acme:error:badNonce Invalid or missing nonce");
    // A refusal must still bring a nonce the client can use for its next try. The length check
    // also rules out a missing header, for which header() gives "(none)".
    EXPECT_EQ(header(refused, "Replay-Nonce").size(), 43u);
    // The total is 2: the order for two names and the one for c.example. The replay adds nothing.
    EXPECT_EQ(engine().metrics.orders_created.load(), 2u);
}

TEST_F(OrderHandlersTest, PollingAnswersTheStoredOrderAndAsksForPatienceOnlyWhileProcessing) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    // All five statuses run through one loop, so a header or body that depends on the status shows
    // up against the others.
    for (const OrderStatus status :
         {OrderStatus::Pending, OrderStatus::Ready, OrderStatus::Processing, OrderStatus::Valid, OrderStatus::Invalid}) {
        SCOPED_TRACE(state::to_string(status));
        state::Order order = add_order(account, {"a.example"}, status);
        // An expired order is answered as it is stored.
        order.expires = base::UtcTime::from_unix(1);
        // The changed expiry must reach the store as well as the local copy, because the reply is
        // compared with JSON made from that copy.
        engine().orders.value->update(order).value();
        const http::Response reply = poll(key, account, order.id);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, order_json_response(order).body);
        std::vector<std::string> names{"content-type", "Replay-Nonce"};
        // The comparison includes the order of the headers, and Retry-After comes last because
        // order_reply sets it after the others.
        if (status == OrderStatus::Processing) names.push_back("Retry-After");
        EXPECT_EQ(header_names(reply), names);
        EXPECT_EQ(header(reply, "Retry-After"), status == OrderStatus::Processing ? "30" : "(none)");
    }
}

TEST_F(OrderHandlersTest, AnOrderIsReadByItsOwnerOnly) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account owner = add_account(key);
    const state::Account other = add_account(stranger());
    const state::Order order = add_order(owner, {"a.example"});
    // The second account is valid and signs correctly with its own key, so ownership is the one
    // thing left to refuse. An order that exists gives 403 here, while an unknown id below gives
    // 404.
    EXPECT_EQ(problem_of(poll(stranger(), other, order.id)),
              "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Account does not own this order");
    EXPECT_EQ(problem_of(poll(key, owner, "nothing")),
              "404 urn:ietf:params:acme:error:malformed Order not found: nothing");
}

TEST_F(OrderHandlersTest, TheOrderListPagesByAHundredAndLinksTheNextPage) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const std::string orders = "/acct/" + account.id + "/orders";
    // An account without orders gets an empty array, not an error or a missing member.
    const http::Response empty = list(key, account, orders);
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.body, R"({"orders":[]})");
    EXPECT_EQ(header_names(empty), (std::vector<std::string>{"content-type", "Replay-Nonce"}));

    std::vector<std::string> ids;
    // Exactly one full page is the boundary: with 100 ids the page ends at 100, nothing follows,
    // and a link would lead to an empty page.
    for (int i = 0; i < 100; ++i) ids.push_back(add_order(account, {"a.example"}).id);
    const http::Response hundred = list(key, account, orders);
    EXPECT_EQ(member(hundred, "orders").size(), 100u);
    EXPECT_FALSE(hundred.headers.contains("Link"));

    // The 101st order is the smallest number that needs a second page, so the first page now links
    // cursor=100.
    ids.push_back(add_order(account, {"a.example"}).id);
    // The other account's order must not turn up in either page; the comparison with the expected
    // URLs below would show it.
    add_order(add_account(stranger()), {"b.example"});
    const http::Response first = list(key, account, orders);
    EXPECT_EQ(member(first, "orders").size(), 100u);
    EXPECT_EQ(header(first, "Link"), "<" + url(orders) + "?cursor=100>;rel=\"next\"");
    const http::Response second = list(key, account, orders + "?cursor=100");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_FALSE(second.headers.contains("Link"));
    // The URLs of both pages are gathered into a set, so the test requires all 101 orders but does
    // not fix the order in which they are listed.
    std::set<std::string> listed;
    for (const http::Response* page : {&first, &second})
        for (const auto& order_url : member(*page, "orders")) listed.insert(order_url.get<std::string>());
    std::set<std::string> expected;
    for (const std::string& id : ids) expected.insert(url("/order/") + id);
    EXPECT_EQ(listed, expected);

    // A cursor equal to the number of orders and one far past it both give an empty page; only a
    // value that is not a number is an error.
    EXPECT_EQ(list(key, account, orders + "?cursor=101").body, R"({"orders":[]})");
    EXPECT_EQ(list(key, account, orders + "?cursor=5000").body, R"({"orders":[]})");
    EXPECT_EQ(problem_of(list(key, account, orders + "?cursor=x")),
              "400 urn:ietf:params:acme:error:malformed Malformed request: Invalid cursor");
    // The URL signed must be the URL requested, query included.
    const std::string signed_without_query = kid_body(key, account, orders);
    // The same account signs and its key is right; the one difference is the query, missing from
    // the signed URL but present in the requested one.
    EXPECT_EQ(problem_of(run(list_account_orders(state_, account.id, post(orders + "?cursor=100", signed_without_query)))),
              "403 urn:ietf:params:acme:error:unauthorized Unauthorized: JWS url mismatch: expected " + url(orders) +
                  "?cursor=100");
}

TEST_F(OrderHandlersTest, AnOrderListIsForItsAccountOnly) {
    const state::Account owner = add_account(key_of(JwsAlgorithm::ES256));
    add_order(owner, {"a.example"});
    const state::Account other = add_account(stranger());
    const std::string target = "/acct/" + owner.id + "/orders";
    // The stranger signs for exactly the URL it requests, so the signature and URL checks pass and
    // the refusal comes from comparing the account with the id in the path.
    const http::Response reply =
        run(list_account_orders(state_, owner.id, post(target, kid_body(stranger(), other, target))));
    EXPECT_EQ(problem_of(reply), "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Account does not own this account");
}

// Adds a loaded CA to the order fixture, since issuing a certificate needs one; the tests above do
// without.
class FinalizeTest : public OrderHandlersTest {
protected:
    FinalizeTest() { engine().cached_ca = engine::testing::loaded_copy(ca()); }
    // The engine gets a loaded copy of this CA, and the downloaded certificate is verified against
    // the same one, so both sides have to agree.
    static const core::cert::CaCreated& ca() { return engine::testing::shared_ca(AlgorithmId::EcdsaP256); }
};

TEST_F(FinalizeTest, AFinalizedOrderCarriesItsCertificateWhichItsOwnerDownloads) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const http::Response order = order_for(key, account, {"shop.example"});
    ASSERT_EQ(order.status, 201) << order.body;
    const std::string order_id = last_segment(header(order, "location"));
    // Without this step the order stays pending and finalization would be refused; the poll that
    // follows confirms it has become ready.
    prove(key, account, order);
    EXPECT_EQ(member(poll(key, account, order_id), "status"), "ready");

    // A fast issuance may round down to 0 ms, so a test for a value above zero would not be
    // reliable. Starting from a large number and expecting a smaller one shows that the duration
    // was written.
    engine().metrics.last_issuance_duration_ms.store(999'999);
    const http::Response finalized = finalize(key, account, order_id, {"shop.example"});
    ASSERT_EQ(finalized.status, 200) << finalized.body;
    EXPECT_EQ(header_names(finalized), (std::vector<std::string>{"content-type", "location", "Replay-Nonce"}));
    EXPECT_EQ(header(finalized, "location"), url("/order/") + order_id);
    EXPECT_EQ(member(finalized, "status"), "valid");
    const std::string certificate_url = member(finalized, "certificate").get<std::string>();
    // The certificate URL ends in the order's id, which is why order_id also serves for the
    // downloads below.
    EXPECT_EQ(certificate_url, url("/cert/") + order_id);
    EXPECT_EQ(engine().metrics.orders_finalized.load(), 1u);
    EXPECT_EQ(engine().metrics.certificates_issued.load(), 1u);
    EXPECT_EQ(engine().metrics.orders_failed.load(), 0u);
    EXPECT_LT(engine().metrics.last_issuance_duration_ms.load(), 999'999u);

    const std::string target = "/cert/" + order_id;
    const http::Response download = run(get_certificate(state_, order_id, post(target, kid_body(key, account, target))));
    ASSERT_EQ(download.status, 200) << download.body;
    EXPECT_EQ(header_names(download), (std::vector<std::string>{"content-type", "Replay-Nonce", "link"}));
    EXPECT_EQ(header(download, "content-type"), "application/pem-certificate-chain");
    EXPECT_EQ(header(download, "link"), "<" + url("/ca.cer") + ">;rel=\"up\"");
    EXPECT_THAT(download.body, ::testing::StartsWith("-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(download.body.substr(download.body.size() - 1), "\n");
    // The end marker is 25 characters long, so the cut falls right after it and keeps the first
    // certificate alone, without the rest of the chain.
    engine::testing::expect_verifies(ca(), download.body.substr(0, download.body.find("-----END CERTIFICATE-----") + 25));
    // The request is signed again because its nonce can be used once only. The body must be
    // identical, so a download repeats the same certificate, while the reply's nonce must be new.
    const http::Response again = run(get_certificate(state_, order_id, post(target, kid_body(key, account, target))));
    EXPECT_EQ(again.body, download.body);
    EXPECT_NE(header(again, "Replay-Nonce"), header(download, "Replay-Nonce"));

    const state::Account other = add_account(stranger());
    // The stranger signs for the right URL with a valid account, which leaves ownership of the
    // certificate as the ground for refusal.
    EXPECT_EQ(problem_of(run(get_certificate(state_, order_id, post(target, kid_body(stranger(), other, target))))),
              "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Account does not own this certificate");
}

TEST_F(FinalizeTest, EveryRefusedFinalizationCountsAsFailed) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    // This order has no proven authorization, so even a well-formed certificate request is refused
    // while it is pending.
    const state::Order pending = add_order(account, {"a.example"});
    EXPECT_EQ(problem_of(finalize(key, account, pending.id, {"a.example"})),
              "403 urn:ietf:params:acme:error:orderNotReady Order not ready for finalization");
    const std::string target = "/order/" + pending.id + "/finalize";
    const std::string body = kid_body(key, account, target, "{}");
    // This first use of the body is refused as well, and its reply is not examined. It spends the
    // nonce, so sending the same bytes again fails on the nonce instead of the order's status.
    run(finalize_order(state_, pending.id, post(target, body)));
    const http::Response reused = run(finalize_order(state_, pending.id, post(target, body)));
    EXPECT_EQ(problem_of(reused), "400 urn:ietf:params:acme:error:badNonce Invalid or missing nonce");
    EXPECT_EQ(header(reused, "Replay-Nonce").size(), 43u);
    // Three refusals are counted: the one with a certificate request, the first use of the "{}"
    // body and its replay. The replay shows that a request refused for its nonce counts too.
    EXPECT_EQ(engine().metrics.orders_failed.load(), 3u);
    EXPECT_EQ(engine().metrics.orders_finalized.load(), 0u);
    EXPECT_EQ(engine().metrics.certificates_issued.load(), 0u);
}

}  // namespace
}  // namespace drelm::acme::endpoints
