// The work every authenticated ACME request costs before its own: a fresh replay nonce, then the
// request front (parse, nonce redeemed, URL, account lookup, signature, status), against the
// signature verification alone that it must do. Requests are signed by an ES256 client key
// outside the timed region: the client's signing is not the server's cost.

#include <utility>  // before any Asio header

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "acme/engine/jws_request.hpp"
#include "acme/engine/jws_signature.hpp"
#include "acme/engine/request_front.hpp"
#include "acme/engine/testing/jws_test_support.hpp"
#include "acme/engine/jwk_thumbprint.hpp"
#include "base/uuid.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using namespace drelm::acme;
using engine::JwsAlgorithm;
using engine::testing::TestKey;

constexpr std::string_view kBase = "https://acme.bench/dir";
constexpr int kBatch = 256;

struct Setup {
    engine::EngineState state;
    TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    state::Account account;

    Setup() {
        state.settings.external_url = std::string(kBase);
        account.id = drelm::base::Uuid::new_v4().to_string();
        account.status = state::AccountStatus::Valid;
        account.jwk = key.jwk();
        account.jwk_thumbprint = engine::jwk_thumbprint(key.jwk()).value();
        state.accounts.value->create(account).value();
    }

    std::string signed_body(std::string nonce) {
        nlohmann::ordered_json header{{"nonce", std::move(nonce)},
                                      {"url", std::string(kBase) + "/new-order"},
                                      {"kid", std::string(kBase) + "/acct/" + account.id}};
        return key.body(std::move(header), R"({"identifiers":[{"type":"dns","value":"shop.example"}]})");
    }
};

void BM_IssueNonce(benchmark::State& bench) {
    Setup setup;
    for (auto _ : bench) benchmark::DoNotOptimize(setup.state.nonce_store.issue_nonce());
}
BENCHMARK(BM_IssueNonce);

// The signature check alone: the floor of the front.
void BM_VerifyEs256Jws(benchmark::State& bench) {
    Setup setup;
    const std::string body = setup.signed_body("AAAAAAAAAAAAAAAAAAAAAA");
    const auto jws = engine::parse_jws(body).value();
    const engine::Jwk jwk = setup.key.jwk();
    for (auto _ : bench) benchmark::DoNotOptimize(engine::verify_jws_signature(jws, jwk));
}
BENCHMARK(BM_VerifyEs256Jws);

// A nonce issued for the reply, then the whole front for a request signed by an account.
void BM_NonceAndFront(benchmark::State& bench) {
    Setup setup;
    asio::io_context context;
    std::vector<std::string> bodies;
    std::size_t next = kBatch;
    for (auto _ : bench) {
        if (next == kBatch) {
            bench.PauseTiming();
            bodies.clear();
            for (int i = 0; i < kBatch; ++i) bodies.push_back(setup.signed_body(setup.state.nonce_store.issue_nonce()));
            next = 0;
            bench.ResumeTiming();
        }
        benchmark::DoNotOptimize(setup.state.nonce_store.issue_nonce());
        bool ok = false;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto passed = co_await engine::authenticate_kid_request(
                    setup.state, drelm::base::as_bytes(bodies[next]), "/new-order");
                ok = passed.has_value();
            },
            asio::detached);
        context.restart();
        context.run();
        if (!ok) bench.SkipWithError("the front refused a request");
        ++next;
    }
}
BENCHMARK(BM_NonceAndFront);

// What driving one operation to its end on a context costs by itself (the other benchmarks pay
// it once per request).
void BM_SpawnAndRun(benchmark::State& bench) {
    asio::io_context context;
    for (auto _ : bench) {
        asio::co_spawn(context, []() -> asio::awaitable<void> { co_return; }, asio::detached);
        context.restart();
        context.run();
    }
}
BENCHMARK(BM_SpawnAndRun);

}  // namespace
