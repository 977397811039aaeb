// Requests an attacker or a broken client sends, against every ACME resource: nonces that are
// reused, unknown, expired or evicted; POST-as-GET without a body, by another account, for
// another URL, by a deactivated account; the wrong media type; other methods. Each is refused
// with a problem document and a fresh nonce, and changes nothing.

#include <utility>  // before any Asio header

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "acme/endpoints/account_handlers.hpp"
#include "acme/endpoints/acme_post.hpp"
#include "acme/endpoints/authorization_handlers.hpp"
#include "acme/endpoints/certificate_handlers.hpp"
#include "acme/endpoints/directory.hpp"
#include "acme/endpoints/order_handlers.hpp"
#include "acme/endpoints/testing/endpoint_fixture.hpp"

namespace drelm::acme::endpoints {
namespace {

using engine::JwsAlgorithm;
using testing::EndpointFixture;
using testing::header;
using testing::key_of;
using testing::problem_of;
using testing::run;
using testing::stranger;
using testing::TestKey;
using testing::url;

using Handler = std::function<boost::asio::awaitable<http::Response>(EndpointState&, const http::Request&)>;

struct Resource {
    std::string name;
    std::string target;
    Handler handler;
    bool signed_with_jwk = false;  // new-account: the key in the header
};

class HostileRequestsTest : public EndpointFixture {
protected:
    static constexpr std::size_t kMaxNonces = 8;

    HostileRequestsTest() : EndpointFixture(kMaxNonces), key_(key_of(JwsAlgorithm::ES256)), owner_(add_account(key_)) {
        order_ = add_order(owner_, {"a.example"});
        authz_id_ = last_segment(order_.authorizations.at(0));
        challenge_id_ = stored_authorization(authz_id_)->challenges.at(0).id;
        engine().certificates.value->store(order_.id, {"CERT\n", "CHAIN\n", std::nullopt}).value();
    }

    // Every ACME resource a POST reaches, with a target of an existing record.
    std::vector<Resource> resources() {
        const auto with_id = [](auto handler, std::string id) -> Handler {
            return [handler, id](EndpointState& state, const http::Request& request) { return handler(state, id, request); };
        };
        return {
            {"new-acct", "/new-acct", new_account, true},
            {"acct", "/acct/" + owner_.id, with_id(update_account, owner_.id)},
            {"acct orders", "/acct/" + owner_.id + "/orders", with_id(list_account_orders, owner_.id)},
            {"key-change", "/key-change", key_change},
            {"new-order", "/new-order", new_order},
            {"order", "/order/" + order_.id, with_id(get_order, order_.id)},
            {"finalize", "/order/" + order_.id + "/finalize", with_id(finalize_order, order_.id)},
            {"authz", "/authz/" + authz_id_, with_id(get_or_deactivate_authorization, authz_id_)},
            {"chall", "/chall/" + challenge_id_, with_id(respond_to_challenge, challenge_id_)},
            {"cert", "/cert/" + order_.id, with_id(get_certificate, order_.id)},
            {"revoke-cert", "/revoke-cert", revoke_cert},
            {"directory", "/directory", get_directory},
            {"new-nonce", "/new-nonce", new_nonce},
        };
    }
    // The owner-only reads, POST-as-GET.
    std::vector<Resource> reads() {
        std::vector<Resource> out;
        for (Resource& resource : resources())
            if (resource.name == "acct" || resource.name == "acct orders" || resource.name == "order" ||
                resource.name == "authz" || resource.name == "cert")
                out.push_back(std::move(resource));
        return out;
    }

    std::string body_with_nonce(const Resource& resource, const std::string& nonce) {
        nlohmann::ordered_json header{{"nonce", nonce}};
        if (resource.signed_with_jwk) header["jwk"] = state::to_json(key_.jwk());
        else header["kid"] = kid_of(owner_);
        return signed_body(key_, std::move(header), url(resource.target), "{}");
    }
    http::Response send(const Resource& resource, std::string body, std::optional<std::string> content_type =
                                                                         "application/jose+json") {
        return run(resource.handler(state_, post(resource.target, std::move(body), std::move(content_type))));
    }

    // What every refusal must hold: a problem, one fresh nonce that is not the one sent.
    void expect_refused(const http::Response& reply, const std::string& problem, const std::string& sent_nonce = "") {
        EXPECT_EQ(problem_of(reply).substr(0, problem.size()), problem);
        EXPECT_EQ(header(reply, "content-type"), "application/problem+json");
        EXPECT_EQ(reply.headers.get_all("Replay-Nonce").size(), 1u);
        EXPECT_EQ(header(reply, "Replay-Nonce").size(), 43u);
        EXPECT_NE(header(reply, "Replay-Nonce"), sent_nonce);
        EXPECT_FALSE(reply.headers.contains("location"));
    }
    void expect_nothing_changed() {
        EXPECT_EQ(stored_account(owner_.id), owner_);
        EXPECT_EQ(stored_order(order_.id), order_);
        EXPECT_EQ(stored_authorization(authz_id_)->status, engine::AuthorizationStatus::Pending);
        EXPECT_EQ(engine().metrics.accounts_created.load() + engine().metrics.orders_created.load() +
                      engine().metrics.certificates_revoked.load(),
                  0u);
    }

    const TestKey& key_;
    const state::Account owner_;
    state::Order order_;
    std::string authz_id_;
    std::string challenge_id_;
};

TEST_F(HostileRequestsTest, NoncesReusedUnknownExpiredOrEvictedAreRefusedEverywhere) {
    const std::string bad_nonce = "400 urn:ietf:params:acme:error:badNonce Invalid or missing nonce";
    for (const Resource& resource : resources()) {
        SCOPED_TRACE(resource.name);
        const std::string spent = fresh_nonce();
        ASSERT_TRUE(engine().nonce_store.consume_nonce(spent));
        expect_refused(send(resource, body_with_nonce(resource, spent)), bad_nonce, spent);

        const std::string unknown = std::string(43, 'A');
        expect_refused(send(resource, body_with_nonce(resource, unknown)), bad_nonce, unknown);
        expect_refused(send(resource, body_with_nonce(resource, "")), bad_nonce);

        const std::string expiring = fresh_nonce();
        advance(std::chrono::seconds(1801));
        expect_refused(send(resource, body_with_nonce(resource, expiring)), bad_nonce, expiring);

        const std::string evicted = fresh_nonce();
        for (std::size_t i = 0; i < kMaxNonces; ++i) fresh_nonce();
        expect_refused(send(resource, body_with_nonce(resource, evicted)), bad_nonce, evicted);
    }
    expect_nothing_changed();
    EXPECT_EQ(engine().metrics.orders_failed.load(), 5u);  // finalize counts each refusal
}

TEST_F(HostileRequestsTest, PostAsGetReadsAreForTheOwningValidAccountAtTheRequestedUrl) {
    const state::Account other = add_account(stranger());
    const TestKey gone_key = TestKey::generate(JwsAlgorithm::ES256);
    const state::Account gone = add_account(gone_key, state::AccountStatus::Deactivated);
    for (const Resource& resource : reads()) {
        SCOPED_TRACE(resource.name);
        expect_refused(send(resource, ""), "400 urn:ietf:params:acme:error:malformed Invalid JWS: Invalid JWS JSON: ");
        const std::string noun = resource.name == "acct" || resource.name == "acct orders" ? "account"
                                 : resource.name == "order"                              ? "order"
                                 : resource.name == "authz"                              ? "authorization"
                                                                                         : "certificate";
        expect_refused(send(resource, kid_body(stranger(), other, resource.target)),
                       "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Account does not own this " + noun);
        expect_refused(send(resource, kid_body(key_, owner_, "/order/elsewhere")),
                       "403 urn:ietf:params:acme:error:unauthorized Unauthorized: JWS url mismatch: expected " +
                           url(resource.target));
        const http::Response deactivated = send(resource, kid_body(gone_key, gone, resource.target));
        if (resource.name == "acct")  // the path's account is looked at first: it is the owner's
            expect_refused(deactivated,
                           "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Account does not own this account");
        else
            expect_refused(deactivated, "401 urn:ietf:params:acme:error:unauthorized Unauthorized: Account is deactivated");
        // And the owner reads.
        EXPECT_EQ(send(resource, kid_body(key_, owner_, resource.target)).status, 200);
    }
    expect_nothing_changed();
}

TEST_F(HostileRequestsTest, APostThatIsNotJoseJsonIs415WithANonce) {
    for (const Resource& resource : resources()) {
        SCOPED_TRACE(resource.name);
        for (const std::optional<std::string>& type : {std::optional<std::string>{}, std::optional<std::string>{"application/json"},
                                                       std::optional<std::string>{"text/plain"},
                                                       std::optional<std::string>{"application/jose"}}) {
            const std::string nonce = fresh_nonce();
            expect_refused(send(resource, body_with_nonce(resource, nonce), type),
                           "415 urn:ietf:params:acme:error:malformed Content-Type must be application/jose+json");
            // The request was not looked at: its nonce is still good.
            EXPECT_TRUE(engine().nonce_store.consume_nonce(nonce));
        }
    }
    for (const std::string type : {"application/jose+json; charset=utf-8", "Application/JOSE+JSON", " application/jose+json "})
        EXPECT_EQ(send(reads().front(), kid_body(key_, owner_, reads().front().target), type).status, 200) << type;
    expect_nothing_changed();
}

TEST_F(HostileRequestsTest, AnyOtherMethodOnAPostResourceIs405WithAllowPost) {
    for (const std::string method : {"GET", "PUT", "DELETE", "HEAD"}) {
        const http::Response reply = run(acme_method_not_allowed(state_, get("/new-order", method)));
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(reply.body, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"Method not allowed","status":405})");
        EXPECT_EQ(reply.headers.fields(), (std::vector<http::HeaderField>{{"content-type", "application/problem+json"},
                                                                          {"Allow", "POST"}}));
    }
}

}  // namespace
}  // namespace drelm::acme::endpoints
