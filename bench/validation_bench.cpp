// DNS-01 and HTTP-01 validations against pebble-challtestsrv on loopback, on an io_context with
// four worker threads as the server runs them: each validation builds its resolver, makes its
// one lookup (TXT, or A and AAAA), for HTTP-01 its one fetch, and drops the resolver.
//
// BM_TxtLookup: one resolver built, one TXT lookup, the resolver dropped, one after the other.
// BM_Dns01Validations/C and BM_Http01Validations/C: 1,000 validations with C of them in flight
// at a time; reports validations/s, the p50 and p99 latency of one validation, the workers' CPU
// time over their wall time (busy), and the worst lateness of a 1 ms heartbeat timer on the same
// io_context (a worker that blocked would hold up the heartbeat while the others are busy).
//
// HTTP-01 fetches from port 80, so those runs need a network namespace of their own:
//   tests/netns/run_in_netns.sh build/release/bench/validation_bench

#include <utility>  // before any Asio header

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <functional>

#include "acme/engine/challenge.hpp"
#include "acme/engine/validation/dns01.hpp"
#include "acme/engine/validation/http01.hpp"
#include "acme/engine/validation/dns_resolver.hpp"
#include "acme/engine/validation/testing/challenge_test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace validation = drelm::acme::engine::validation;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;
constexpr int kValidations = 1000;
const std::string kKeyAuthorization = "token-bench.thumbprint-bench";

const std::string kToken = "token-bench";

bool in_own_namespace() {
    const char* flag = std::getenv("DRELM_NETNS");
    return flag != nullptr && std::string(flag) == "1";
}

// One responder for the whole run; inside a namespace of its own it also answers HTTP-01 on port 80.
validation::testing::ChallengeTestServer& server() {
    static validation::testing::ChallengeTestServer responder(
        in_own_namespace() ? validation::testing::ChallengeTestServerOptions{.http01 = true, .http01_port = 80}
                           : validation::testing::ChallengeTestServerOptions{});
    static const bool seeded = [] {
        responder.set_txt("_acme-challenge.bench.example", validation::dns01_expected_value(kKeyAuthorization));
        if (in_own_namespace()) responder.add_http01(kToken, kKeyAuthorization);
        return true;
    }();
    (void)seeded;
    return responder;
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs the context on the workers; returns their summed CPU seconds.
double run_workers(asio::io_context& context) {
    std::atomic<double> cpu{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&] {
            const double start = thread_cpu_seconds();
            context.run();
            const double used = thread_cpu_seconds() - start;
            double seen = cpu.load();
            while (!cpu.compare_exchange_weak(seen, seen + used)) {
            }
        });
    for (auto& worker : workers) worker.join();
    return cpu.load();
}

void BM_TxtLookup(benchmark::State& state) {
    const std::string dns_server = server().dns_server();
    for (auto _ : state) {
        asio::io_context context;
        bool found = false;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto resolver = validation::build_dns_resolver(dns_server).value();
                const auto answer = co_await resolver->lookup_txt("_acme-challenge.bench.example");
                found = answer.has_value();
            },
            asio::detached);
        context.run();
        if (!found) state.SkipWithError("lookup failed");
    }
}
BENCHMARK(BM_TxtLookup)->Unit(benchmark::kMicrosecond);

// Runs 1,000 validations `concurrency` at a time, three times, and reports their figures.
void run_validations(benchmark::State& state, const std::function<asio::awaitable<bool>()>& validate) {
    const int concurrency = static_cast<int>(state.range(0));
    std::vector<double> latencies;
    double busy = 0;
    double worst_lateness_ms = 0;
    double seconds = 0;
    int failures = 0;
    for (auto _ : state) {
        asio::io_context context;
        std::atomic<int> next{0};
        std::atomic<int> finished{0};
        std::atomic<int> failed{0};
        std::vector<double> times(kValidations);
        std::atomic<bool> done{false};
        double lateness_ms = 0;
        // Each lane runs validations one after the other until all are taken.
        for (int lane = 0; lane < concurrency; ++lane) {
            asio::co_spawn(
                context,
                [&]() -> asio::awaitable<void> {
                    for (int i = next++; i < kValidations; i = next++) {
                        const auto start = Clock::now();
                        const bool ok = co_await validate();
                        times[static_cast<std::size_t>(i)] =
                            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                        if (!ok) ++failed;
                        if (++finished == kValidations) done = true;
                    }
                },
                asio::detached);
        }
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                while (!done) {
                    const auto due = Clock::now() + std::chrono::milliseconds(1);
                    timer.expires_at(due);
                    co_await timer.async_wait(asio::use_awaitable);
                    lateness_ms =
                        std::max(lateness_ms, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
                }
            },
            asio::detached);
        const auto start = Clock::now();
        const double cpu = run_workers(context);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += wall;
        busy = cpu / (wall * kWorkers);
        worst_lateness_ms = std::max(worst_lateness_ms, lateness_ms);
        failures += failed.load();
        latencies.insert(latencies.end(), times.begin(), times.end());
    }
    if (failures != 0) state.SkipWithError("some validations failed");
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    state.counters["validations/s"] =
        benchmark::Counter(static_cast<double>(latencies.size()) / seconds);
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["busy"] = busy;
    state.counters["heartbeat_late_ms"] = worst_lateness_ms;
}
void BM_Dns01Validations(benchmark::State& state) {
    const std::string dns_server = server().dns_server();
    run_validations(state, [&]() { return validation::validate_dns01(kKeyAuthorization, "bench.example", dns_server); });
}
BENCHMARK(BM_Dns01Validations)->Arg(1)->Arg(64)->Arg(512)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Http01Validations(benchmark::State& state) {
    if (!in_own_namespace()) {
        state.SkipWithError("HTTP-01 needs port 80: run under tests/netns/run_in_netns.sh");
        return;
    }
    const std::string dns_server = server().dns_server();
    drelm::acme::engine::Challenge challenge;
    challenge.token = kToken;
    run_validations(state, [&]() -> asio::awaitable<bool> {
        co_return co_await validation::validate_http01(challenge, kKeyAuthorization, "bench.example", dns_server);
    });
}
BENCHMARK(BM_Http01Validations)->Arg(1)->Arg(64)->Arg(512)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
