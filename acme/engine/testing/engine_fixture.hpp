#pragma once
// Test-only: an engine state over in-memory stores, requests signed for it, and a way to run an
// engine operation to its end on a context of its own.

#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acme/engine/engine_state.hpp"
#include "acme/engine/jwk_thumbprint.hpp"
#include "acme/engine/request_front.hpp"
#include "acme/engine/testing/jws_test_support.hpp"
#include "base/uuid.hpp"

namespace drelm::acme::engine::testing {

namespace asio = boost::asio;

inline constexpr std::string_view kBase = "https://acme.test/dir";

// Runs one engine operation to its end on a context of its own.
template <typename T>
inline T run(asio::awaitable<T> operation) {
    asio::io_context context;
    std::optional<T> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
                   asio::detached);
    context.run();
    return std::move(*out);
}

// Runs the operations side by side on `threads` threads of one context, each to its end, and
// gives their results in the order they were handed in.
template <typename T>
inline std::vector<T> run_together(std::vector<asio::awaitable<T>> operations, std::size_t threads = 4) {
    asio::io_context context;
    std::vector<std::optional<T>> out(operations.size());
    for (std::size_t i = 0; i < operations.size(); ++i)
        asio::co_spawn(context, [&out, &operations, i]() -> asio::awaitable<void> {
            T result = co_await std::move(operations[i]);
            out[i].emplace(std::move(result));
        }, asio::detached);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([&context] { context.run(); });
    for (std::thread& worker : workers) worker.join();
    std::vector<T> results;
    for (std::optional<T>& one : out) results.push_back(std::move(*one));
    return results;
}

template <typename T>
inline std::string verdict(const AcmeResult<T>& result) {
    return result ? "ok" : std::string(AcmeError::name_of(result.error().kind())) + ": " + result.error().to_string();
}

inline const TestKey& key_of(JwsAlgorithm algorithm) {
    static const TestKey es256 = TestKey::generate(JwsAlgorithm::ES256);
    static const TestKey es384 = TestKey::generate(JwsAlgorithm::ES384);
    static const TestKey rs256 = TestKey::generate(JwsAlgorithm::RS256);
    return algorithm == JwsAlgorithm::ES256 ? es256 : algorithm == JwsAlgorithm::ES384 ? es384 : rs256;
}
inline const TestKey& stranger() {
    static const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    return key;
}

inline std::string url(std::string_view path) { return std::string(kBase) + std::string(path); }

class EngineFixture : public ::testing::Test {
protected:
    EngineFixture() { state_.settings.external_url = std::string(kBase); }

    // An account in the store for `key`, with the given status.
    state::Account add_account(const TestKey& key, state::AccountStatus status = state::AccountStatus::Valid) {
        state::Account account;
        account.id = base::Uuid::new_v4().to_string();
        account.status = status;
        account.contact = {"mailto:a@example.com"};
        account.jwk_thumbprint = jwk_thumbprint(key.jwk()).value();
        account.jwk = key.jwk();
        return state_.accounts.value->create(account).value();
    }

    std::string kid_of(const state::Account& account) { return url("/acct/") + account.id; }

    // A request signed by `signer`, its header holding a fresh nonce, `request_url` and `extra`.
    std::string request(const TestKey& signer, nlohmann::ordered_json extra, std::string_view request_url,
                        std::string_view payload = "{}") {
        nlohmann::ordered_json header = std::move(extra);
        if (!header.contains("nonce")) header["nonce"] = state_.nonce_store.issue_nonce();
        header["url"] = request_url;
        return signer.body(std::move(header), payload);
    }
    std::string kid_request(const TestKey& signer, const state::Account& account, std::string_view path = "/new-order",
                            std::string_view payload = "{}") {
        return request(signer, {{"kid", kid_of(account)}}, url(path), payload);
    }

    AcmeResult<AuthenticatedRequest> front(std::string_view body, std::string_view path = "/new-order") {
        return run(authenticate_kid_request(state_, base::as_bytes(body), path));
    }

    EngineState state_;
};

}  // namespace drelm::acme::engine::testing
