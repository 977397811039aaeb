// One whole order through the engine, in process, with a P-256 CA: new-order, the challenge
// response (proven at once), finalization with the certificate stored; against the cryptography
// that such an order cannot do without: the three request signatures verified, the request's
// self-signature verified and the CA's signature made. The client's work (signing requests,
// making its key request) happens outside the timed region.
//
// The engine's own cost is BM_FullOrder minus BM_FloorOrderCryptography (the same cryptography in
// the same rhythm); the single BM_Floor* figures show its parts in a tight loop.
//
// Instructions per order, free of one-time costs: run BM_FullOrder under callgrind with
// --collect-atstart=no --toggle-collect='boost::asio::detail::scheduler::run*'
// --toggle-collect='*TestKey::body*' --toggle-collect='*first_challenge_of*'
// (only the engine's requests are counted, not the client's signing and its look at the
// authorization, which run in the same coroutine) and --dump-after='*BM_FullOrder*' (one profile
// per benchmark run, each with a fresh setup). The difference between the last two profiles,
// divided by the difference in their orders (a third of their verify_jws_signature calls), is
// one order; the inclusive costs of verify_jws_signature, verify_csr_signature and openssl::sign
// in the same difference are the cryptography inside it.

#include <utility>  // before any Asio header

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acme/engine/challenge_response.hpp"
#include "acme/engine/finalization.hpp"
#include "acme/engine/jwk_thumbprint.hpp"
#include "acme/engine/new_order.hpp"
#include "acme/engine/testing/jws_test_support.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/csr.hpp"

namespace {

namespace asio = boost::asio;
using namespace drelm::acme;
using drelm::core::algo::AlgorithmId;
using engine::JwsAlgorithm;
using engine::testing::TestKey;

constexpr std::string_view kBase = "https://acme.bench/dir";

template <typename T>
T run(asio::io_context& context, asio::awaitable<T> operation) {
    std::optional<T> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
                   asio::detached);
    context.restart();
    context.run();
    return std::move(*out);
}

struct Setup {
    engine::EngineState state;
    TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    state::Account account;
    drelm::core::cert::CaCreated ca =
        drelm::core::cert::init_root(drelm::core::cert::CaParams::root("Bench CA", AlgorithmId::EcdsaP256)).value();
    std::unique_ptr<drelm::core::algo::KeyPair> leaf_key = drelm::core::algo::KeyPair::generate(AlgorithmId::EcdsaP256).value();
    drelm::base::Bytes csr = drelm::core::cert::build_csr_der({.subject = drelm::core::cert::SubjectName("www.shop.example"),
                                                               .dns_names = {"www.shop.example"}},
                                                              *leaf_key)
                                 .value();
    asio::io_context context;

    Setup() {
        state.settings.external_url = std::string(kBase);
        state.settings.ca_id = "bench-ca";
        state.domain_policy = engine::DomainPolicy({"**.shop.example"}, {});
        state.validate_challenge = [](engine::Challenge, std::string, std::string,
                                      std::optional<std::string>) -> asio::awaitable<bool> { co_return true; };
        auto key_der = ca.authority.key_pair().value()->private_key_der().value();
        auto authority = drelm::core::cert::CertificateAuthority::create(drelm::core::cert::CaKind::Root, ca.certificate_der,
                                                                         std::move(key_der), AlgorithmId::EcdsaP256, 1);
        state.cached_ca = state::LoadedCa{std::move(authority).value(), ca.certificate_der, {}};
        account.id = drelm::base::Uuid::new_v4().to_string();
        account.status = state::AccountStatus::Valid;
        account.jwk = key.jwk();
        account.jwk_thumbprint = engine::jwk_thumbprint(key.jwk()).value();
        state.accounts.value->create(account).value();
    }

    std::string signed_body(std::string path, std::string_view payload) {
        nlohmann::ordered_json header{{"nonce", state.nonce_store.issue_nonce()},
                                      {"url", std::string(kBase) + path},
                                      {"kid", std::string(kBase) + "/acct/" + account.id}};
        return key.body(std::move(header), payload);
    }
};

// The id of the first challenge of the order's first authorization, as the client reads it.
[[gnu::noinline]] std::string first_challenge_of(Setup& setup, const state::Order& order) {
    const std::string& authz_url = order.authorizations.front();
    const auto authz = setup.state.authorizations.value.get_authorization(authz_url.substr(authz_url.rfind('/') + 1));
    return authz->challenges.front().id;
}

// The engine's three requests of one order, awaited one after another from one coroutine as a
// connection's handler awaits them. `timer.start()` and `timer.stop()` enclose each request; the
// client's signing and the spawning of the coroutine stay outside. Returns the error text of a
// request that failed.
template <typename Timer>
asio::awaitable<std::optional<std::string>> order_flow(Setup& setup, const std::string& finalize_payload, Timer& timer) {
    const std::string order_body =
        setup.signed_body("/new-order", R"({"identifiers":[{"type":"dns","value":"www.shop.example"}]})");
    timer.start();
    auto order = co_await engine::process_new_order(setup.state, drelm::base::as_bytes(order_body));
    timer.stop();
    if (!order) co_return order.error().to_string();

    const std::string challenge_id = first_challenge_of(setup, *order);
    const std::string challenge_body = setup.signed_body("/chall/" + challenge_id, "{}");
    timer.start();
    auto challenge =
        co_await engine::process_challenge_response(setup.state, challenge_id, drelm::base::as_bytes(challenge_body));
    timer.stop();
    if (!challenge) co_return challenge.error().to_string();

    const std::string finalize_body = setup.signed_body("/order/" + order->id + "/finalize", finalize_payload);
    timer.start();
    auto finalized = co_await engine::process_finalize(setup.state, order->id, drelm::base::as_bytes(finalize_body));
    timer.stop();
    if (!finalized) co_return finalized.error().to_string();
    if (finalized->status != state::OrderStatus::Valid) co_return std::string("order not valid");
    co_return std::nullopt;
}

std::string finalize_payload_of(const Setup& setup) {
    return nlohmann::json{{"csr", drelm::base::base64url_encode(setup.csr)}}.dump();
}

// The benchmark's own clock, stopped outside the requests.
struct PausingTimer {
    benchmark::State& bench;
    void start() { bench.ResumeTiming(); }
    void stop() { bench.PauseTiming(); }
};

void BM_FullOrder(benchmark::State& bench) {
    Setup setup;
    const std::string finalize_payload = finalize_payload_of(setup);
    PausingTimer timer{bench};
    for (auto _ : bench) {
        bench.PauseTiming();
        const auto failed = run(setup.context, order_flow(setup, finalize_payload, timer));
        bench.ResumeTiming();
        if (failed) {
            bench.SkipWithError(failed->c_str());
            break;
        }
    }
}
BENCHMARK(BM_FullOrder)->Unit(benchmark::kMicrosecond);

void BM_FloorJwsVerify(benchmark::State& bench) {
    Setup setup;
    const auto jws = engine::parse_jws(setup.signed_body("/new-order", "{}")).value();
    const engine::Jwk jwk = setup.key.jwk();
    for (auto _ : bench) benchmark::DoNotOptimize(engine::verify_jws_signature(jws, jwk));
}
BENCHMARK(BM_FloorJwsVerify)->Unit(benchmark::kMicrosecond);

void BM_FloorCsrSelfSignature(benchmark::State& bench) {
    Setup setup;
    const auto request = drelm::core::cert::CertificationRequest::from_der(setup.csr).value();
    for (auto _ : bench) benchmark::DoNotOptimize(drelm::core::cert::verify_csr_signature(request));
}
BENCHMARK(BM_FloorCsrSelfSignature)->Unit(benchmark::kMicrosecond);

// A certificate's to-be-signed part is some 400 bytes; the CA's signature over that many.
void BM_FloorCaSignature(benchmark::State& bench) {
    Setup setup;
    const drelm::base::Bytes tbs(400, 0x5a);
    const auto key = setup.ca.authority.key_pair().value();
    for (auto _ : bench) benchmark::DoNotOptimize(key->sign(tbs));
}
BENCHMARK(BM_FloorCaSignature)->Unit(benchmark::kMicrosecond);

// What an order's cryptography works on: the request, the account's key and the CA's key, with a
// to-be-signed part of a certificate's size.
struct FloorInputs {
    drelm::core::cert::CertificationRequest request;
    engine::Jwk jwk;
    std::unique_ptr<drelm::core::algo::KeyPair> ca_key;
    drelm::base::Bytes tbs = drelm::base::Bytes(400, 0x5a);

    explicit FloorInputs(const Setup& setup)
        : request(drelm::core::cert::CertificationRequest::from_der(setup.csr).value()),
          jwk(setup.key.jwk()),
          ca_key(setup.ca.authority.key_pair().value()) {}
};

// The same cryptography in the same rhythm as one order: three freshly signed requests verified,
// the request's self-signature verified and the CA's signature made, within three timed stretches
// as the order's three requests are; the client's signing stays outside them.
template <typename Timer>
void floor_flow(Setup& setup, const FloorInputs& inputs, Timer& timer) {
    for (const std::string_view path : {"/new-order", "/chall/x", "/order/x/finalize"}) {
        const auto jws = engine::parse_jws(setup.signed_body(std::string(path), "{}")).value();
        timer.start();
        benchmark::DoNotOptimize(engine::verify_jws_signature(jws, inputs.jwk));
        if (path.ends_with("/finalize")) {
            benchmark::DoNotOptimize(drelm::core::cert::verify_csr_signature(inputs.request));
            benchmark::DoNotOptimize(inputs.ca_key->sign(inputs.tbs));
        }
        timer.stop();
    }
}

// The fair floor for BM_FullOrder: both pay the same cache and pause effects.
void BM_FloorOrderCryptography(benchmark::State& bench) {
    Setup setup;
    const FloorInputs inputs(setup);
    PausingTimer timer{bench};
    for (auto _ : bench) {
        bench.PauseTiming();
        floor_flow(setup, inputs, timer);
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_FloorOrderCryptography)->Unit(benchmark::kMicrosecond);

// The ratio itself, with less noise than two separate runs give: every iteration times one full
// order and then its floor (the same cryptography, freshly signed requests, the client's work
// again outside), both by the same clock, so that a slower stretch of the machine slows both.
// Reports the median of each over the run and their ratio.
using Clock = std::chrono::steady_clock;

// Adds up the time between each start and stop.
struct SteadyTimer {
    Clock::duration total{};
    Clock::time_point started;
    void start() { started = Clock::now(); }
    void stop() { total += Clock::now() - started; }
};

void BM_FullOrderAgainstFloor(benchmark::State& bench) {
    Setup setup;
    const std::string finalize_payload = finalize_payload_of(setup);
    const FloorInputs inputs(setup);
    std::vector<double> order_us;
    std::vector<double> floor_us;
    SteadyTimer timer;
    for (auto _ : bench) {
        timer.total = {};
        const auto failed = run(setup.context, order_flow(setup, finalize_payload, timer));
        if (failed) {
            bench.SkipWithError(failed->c_str());
            break;
        }
        const Clock::duration order_time = timer.total;
        timer.total = {};
        floor_flow(setup, inputs, timer);
        const Clock::duration floor_time = timer.total;
        order_us.push_back(std::chrono::duration<double, std::micro>(order_time).count());
        floor_us.push_back(std::chrono::duration<double, std::micro>(floor_time).count());
    }
    if (order_us.empty()) return;
    const auto median = [](std::vector<double>& values) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    const double order = median(order_us);
    const double floor = median(floor_us);
    bench.counters["order_us"] = order;
    bench.counters["floor_us"] = floor;
    bench.counters["ratio"] = order / floor;
}
BENCHMARK(BM_FullOrderAgainstFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
