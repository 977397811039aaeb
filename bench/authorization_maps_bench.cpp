// The authorization store at the sizes a busy server reaches: the cost of adding one
// authorization (with its sweep) when the store already holds 1,000, 100,000 or 1,000,000 of
// them. From 100,000 on every insert sweeps; the expiry-ordered indexes keep that at the cost of
// what is removed. The reference is the walk over the whole store that a plain sweep makes on
// every such insert (collecting the expired and the finished ones), measured at the same sizes.
//
// Each stored authorization carries one challenge (a wildcard's dns-01), as a server keeps them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acme/engine/authorization_maps.hpp"

namespace {

using drelm::acme::engine::Authorization;
using drelm::acme::engine::AuthorizationMaps;
using drelm::acme::engine::AuthorizationStatus;
using drelm::acme::engine::Challenge;
using drelm::acme::engine::ChallengeType;
using drelm::base::UtcTime;
using std::chrono::microseconds;

constexpr int kInserts = 20'000;  // timed inserts per run
const UtcTime kStart = UtcTime::from_unix(1'750'000'000);

std::string uuid_like(std::uint64_t n) {
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", n >> 32, (n >> 16) & 0xffff, n & 0xfff, n & 0xfff, n);
}

Authorization authorization(std::uint64_t n, UtcTime expires) {
    Authorization a = Authorization::create_at(kStart, uuid_like(n), {"dns", fmt::format("*.host{}.example.org", n)},
                                               uuid_like(n + (1ull << 40)), "acct-1");
    a.expires = expires;
    a.challenges.push_back(Challenge::create_with(uuid_like(n + (1ull << 41)), "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0",
                                                  ChallengeType::Dns01, a.id, "https://ca.example.org"));
    return a;
}

// A store of `held` pending authorizations; the i-th expires `expiry_step` * i after the first
// `first_expiry`.
std::unique_ptr<AuthorizationMaps> filled(std::size_t held, UtcTime first_expiry, microseconds expiry_step) {
    auto maps = std::make_unique<AuthorizationMaps>();
    for (std::size_t i = 0; i < held; ++i) {
        maps->insert_authorization_evicting_expired(
            authorization(i, first_expiry + expiry_step * static_cast<std::int64_t>(i)), kStart);
    }
    return maps;
}

std::vector<Authorization> fresh(std::size_t from, UtcTime expires) {
    std::vector<Authorization> out;
    out.reserve(kInserts);
    for (int i = 0; i < kInserts; ++i) out.push_back(authorization(from + static_cast<std::size_t>(i), expires));
    return out;
}

// Live authorizations only: past 100,000 each insert sweeps and finds nothing to remove.
void BM_InsertAuthorization(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    auto maps = filled(held, kStart + std::chrono::hours(24 * 7), microseconds(1));
    std::vector<Authorization> batch = fresh(held, kStart + std::chrono::hours(24 * 8));
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(maps->insert_authorization_evicting_expired(std::move(batch[next++]), kStart));
    }
    state.counters["held"] = static_cast<double>(maps->authorization_count());
}
BENCHMARK(BM_InsertAuthorization)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Iterations(kInserts)
    ->Unit(benchmark::kMicrosecond);

// Steady churn: the stored authorizations expire one per microsecond of the clock and the clock
// moves one microsecond per insert, so each insert's sweep removes about one expired
// authorization with its challenge and the store keeps its size.
void BM_InsertAuthorizationRemovingExpired(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    auto maps = filled(held, kStart + microseconds(1), microseconds(1));
    std::vector<Authorization> batch = fresh(held, kStart + std::chrono::hours(24 * 8));
    std::size_t next = 0;
    for (auto _ : state) {
        const UtcTime now = kStart + microseconds(static_cast<std::int64_t>(next) + 1);
        benchmark::DoNotOptimize(maps->insert_authorization_evicting_expired(std::move(batch[next++]), now));
    }
    state.counters["held"] = static_cast<double>(maps->authorization_count());
}
BENCHMARK(BM_InsertAuthorizationRemovingExpired)->Arg(100'000)->Arg(1'000'000)->Iterations(kInserts)
    ->Unit(benchmark::kMicrosecond);

// A full store of finished authorizations (as a busy server holds once most orders are done):
// past 100,000 each insert removes finished ones to make room. Reports the mean and the worst
// single insert, which shows whether room is made a few at a time or in batches.
void BM_InsertAuthorizationRemovingFinished(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    auto maps = std::make_unique<AuthorizationMaps>();
    for (std::size_t i = 0; i < held; ++i) {
        Authorization a = authorization(i, kStart + std::chrono::hours(24 * 7) + microseconds(static_cast<std::int64_t>(i)));
        a.status = AuthorizationStatus::Invalid;
        maps->insert_authorization_evicting_expired(std::move(a), kStart);
    }
    std::vector<Authorization> batch = fresh(held, kStart + std::chrono::hours(24 * 8));
    std::size_t next = 0;
    double worst = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(maps->insert_authorization_evicting_expired(std::move(batch[next++]), kStart));
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - started;
        worst = std::max(worst, took.count());
    }
    state.counters["held"] = static_cast<double>(maps->authorization_count());
    state.counters["worst_us"] = worst;
}
BENCHMARK(BM_InsertAuthorizationRemovingFinished)->Arg(99'999)->Iterations(kInserts)->Unit(benchmark::kMicrosecond);

// Reference: the walk a plain sweep makes on every insert once 100,000 are held, over a hash map
// of the same records: collect the expired ids and the finished (id, expiry) candidates.
void BM_ReferenceWholeMapWalk(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    drelm::acme::state::StringMap<Authorization> all;
    all.reserve(held);
    for (std::size_t i = 0; i < held; ++i) {
        Authorization a = authorization(i, kStart + std::chrono::hours(24 * 7) + microseconds(static_cast<std::int64_t>(i)));
        std::string id = a.id;
        all.emplace(std::move(id), std::move(a));
    }
    for (auto _ : state) {
        std::vector<std::string_view> expired;
        std::vector<std::pair<UtcTime, std::string_view>> finished;
        for (const auto& [id, a] : all) {
            if (a.expires < kStart) expired.push_back(id);
            if (drelm::acme::engine::is_finished(a.status)) finished.emplace_back(a.expires, id);
        }
        benchmark::DoNotOptimize(expired.data());
        benchmark::DoNotOptimize(finished.data());
    }
    state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_ReferenceWholeMapWalk)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
