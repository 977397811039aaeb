#pragma once
// Test-only: the endpoints' state over in-memory stores with a nonce clock the test moves, ACME
// POST requests signed with test keys (engine/testing/jws_test_support.hpp), the handlers run to
// their end, and the pieces of a reply a test looks at.

#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/engine/authorization.hpp"
#include "acme/engine/domain_policy.hpp"
#include "acme/engine/jwk_thumbprint.hpp"
#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/engine/testing/jws_test_support.hpp"
#include "acme/http/http_message.hpp"
#include "acme/state/order.hpp"
#include "base/uuid.hpp"

namespace drelm::acme::endpoints::testing {

using engine::JwsAlgorithm;
using engine::testing::kBase;
using engine::testing::key_of;
using engine::testing::run;
using engine::testing::stranger;
using engine::testing::TestKey;
using engine::testing::url;

// The member the problem or object reply holds under `name`, or null.
inline nlohmann::json member(const http::Response& reply, std::string_view name) {
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains(name)) return nullptr;
    return body.at(std::string(name));
}
inline std::string detail_of(const http::Response& reply) {
    const auto detail = member(reply, "detail");
    return detail.is_string() ? detail.get<std::string>() : std::string("(no detail) ") + reply.body;
}
// "404 urn:ietf:params:acme:error:malformed Order not found: x": a problem at a glance.
inline std::string problem_of(const http::Response& reply) {
    const auto type = member(reply, "type");
    return std::to_string(reply.status) + " " + (type.is_string() ? type.get<std::string>() : "-") + " " +
           detail_of(reply);
}
inline std::vector<std::string> header_names(const http::Response& reply) {
    std::vector<std::string> out;
    for (const http::HeaderField& field : reply.headers.fields()) out.push_back(field.name);
    return out;
}
inline std::string header(const http::Response& reply, std::string_view name) {
    const auto value = reply.headers.get(name);
    return value ? std::string(*value) : std::string("(none)");
}

class EndpointFixture : public ::testing::Test {
protected:
    explicit EndpointFixture(std::size_t max_nonces = http::NonceStore::kDefaultMaxNonces) {
        // The state's own nonce store, remade in place on the test's clock.
        std::destroy_at(&state_.engine.nonce_store);
        std::construct_at(&state_.engine.nonce_store, max_nonces, [this] { return now_; });
        state_.engine.settings.external_url = std::string(kBase);
        state_.engine.domain_policy = engine::DomainPolicy({"**.example"}, {});
    }

    // The nonce clock moves only when told.
    void advance(std::chrono::seconds by) { now_ += by; }

    engine::EngineState& engine() { return state_.engine; }

    state::Account add_account(const TestKey& key, state::AccountStatus status = state::AccountStatus::Valid) {
        state::Account account;
        account.id = base::Uuid::new_v4().to_string();
        account.status = status;
        account.contact = {"mailto:a@example.com"};
        account.jwk_thumbprint = engine::jwk_thumbprint(key.jwk()).value();
        account.jwk = key.jwk();
        return engine().accounts.value->create(account).value();
    }
    std::optional<state::Account> stored_account(std::string_view id) { return engine().accounts.value->get(id); }

    std::string kid_of(const state::Account& account) { return url("/acct/") + account.id; }
    std::string fresh_nonce() { return engine().nonce_store.issue_nonce(); }

    // A body signed by `signer`, its header holding `extra`, then a fresh nonce unless `extra`
    // has one, and the url `request_url`.
    std::string signed_body(const TestKey& signer, nlohmann::ordered_json extra, std::string_view request_url,
                            std::string_view payload) {
        nlohmann::ordered_json header = std::move(extra);
        if (!header.contains("nonce")) header["nonce"] = fresh_nonce();
        header["url"] = request_url;
        return signer.body(std::move(header), payload);
    }
    // Signed for `target` under the external URL, by `account` (kid).
    std::string kid_body(const TestKey& signer, const state::Account& account, std::string_view target,
                         std::string_view payload = "") {
        return signed_body(signer, {{"kid", kid_of(account)}}, url(target), payload);
    }
    std::string jwk_body(const TestKey& signer, std::string_view target, std::string_view payload) {
        return signed_body(signer, {{"jwk", state::to_json(signer.jwk())}}, url(target), payload);
    }

public:
    static http::Request post(std::string target, std::string body,
                              std::optional<std::string> content_type = "application/jose+json") {
        http::Request request;
        request.method = "POST";
        request.target = std::move(target);
        if (content_type) request.headers.set("Content-Type", *content_type);
        request.body = std::move(body);
        return request;
    }
    static http::Request get(std::string target, std::string method = "GET") {
        http::Request request;
        request.method = std::move(method);
        request.target = std::move(target);
        return request;
    }

protected:
    // An order of `account` for `names`, stored as new-order would, with one pending
    // authorization per name offering the usual challenges.
    state::Order add_order(const state::Account& account, const std::vector<std::string>& names,
                           state::OrderStatus status = state::OrderStatus::Pending) {
        std::vector<state::Identifier> identifiers;
        for (const std::string& name : names) identifiers.push_back({"dns", name});
        state::Order order = state::Order::create(account.id, identifiers, kBase);
        order.status = status;
        for (const state::Identifier& identifier : identifiers) {
            auto authz = engine::Authorization::create_with_challenges(identifier, order.id, account.id, kBase);
            order.authorizations.push_back(url("/authz/") + authz.id);
            auto maps = engine().authorizations.lock.try_lock();
            engine().authorizations.value.insert_authorization_evicting_expired(std::move(authz));
        }
        return engine().orders.value->create(order).value();
    }
    std::optional<state::Order> stored_order(std::string_view id) { return engine().orders.value->get(id); }
    std::optional<engine::Authorization> stored_authorization(std::string_view id) {
        return engine().authorizations.value.get_authorization(id);
    }
    static std::string last_segment(std::string_view text) { return std::string(text.substr(text.rfind('/') + 1)); }

    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
    EndpointState state_;
};

}  // namespace drelm::acme::endpoints::testing
