// The order store at the sizes a busy server reaches: creating an order (with the clean-up that
// runs from 100,000 stored orders on) and listing one account's orders, when the store already
// holds 1,000, 100,000 or 1,000,000 orders. Every account holds ten of them, so a flat store
// answers in the same time at every size. The reference is the walk over the whole store that a
// store without indexes makes for each of those calls (its clean-up walked once full, on every
// create), measured at the same sizes. Last, what one clean-up batch costs, in memory and with
// the removed orders' files.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acme/state/order_store.hpp"
#include "base/testing/scratch_dir.hpp"

namespace {

using drelm::acme::state::FileOrderStore;
using drelm::acme::state::MemoryOrderStore;
using drelm::acme::state::Order;
using drelm::acme::state::OrderChange;
using drelm::acme::state::OrderStatus;
using drelm::base::UtcTime;
using std::chrono::microseconds;

constexpr int kCalls = 20'000;             // timed calls per run
constexpr std::size_t kOrdersPerAccount = 10;
const UtcTime kStart = UtcTime::from_unix(1'750'000'000);

std::string uuid_like(std::uint64_t n) {
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", n >> 32, (n >> 16) & 0xffff, n & 0xfff, n & 0xfff, n);
}

std::string account_of(std::uint64_t n) { return uuid_like((n / kOrdersPerAccount) + (1ull << 40)); }

Order order(std::uint64_t n, UtcTime expires, OrderStatus status = OrderStatus::Pending) {
    Order o = Order::create_at(kStart, uuid_like(n), account_of(n), {{"dns", fmt::format("host{}.example.org", n)}},
                               "https://ca.example.org");
    o.expires = expires;
    o.status = status;
    return o;
}

// `held` orders; the i-th expires `expiry_step` * i after `first_expiry`, and every
// `finished_every`-th is valid (0: none).
std::unique_ptr<MemoryOrderStore> filled(std::size_t held, UtcTime first_expiry, microseconds expiry_step,
                                         std::size_t finished_every = 0) {
    auto store = std::make_unique<MemoryOrderStore>();
    for (std::size_t i = 0; i < held; ++i) {
        const bool finished = finished_every != 0 && i % finished_every == 0;
        (void)store->update(order(i, first_expiry + expiry_step * static_cast<std::int64_t>(i),
                                  finished ? OrderStatus::Valid : OrderStatus::Pending));
    }
    return store;
}

std::vector<Order> fresh(std::size_t from, UtcTime expires) {
    std::vector<Order> out;
    out.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) out.push_back(order(from + static_cast<std::size_t>(i), expires));
    return out;
}

// Live orders only: past 100,000 each create runs the clean-up and finds nothing to remove.
void BM_CreateOrder(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    const UtcTime live = UtcTime::now() + std::chrono::hours(24 * 7);
    auto store = filled(held, live, microseconds(1));
    std::vector<Order> batch = fresh(held, live + std::chrono::hours(24));
    std::size_t next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store->create(std::move(batch[next++])));
    state.counters["held"] = static_cast<double>(store->size());
}
BENCHMARK(BM_CreateOrder)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

// Steady churn, with the clock given: the stored orders expire one per microsecond and the
// clock moves one microsecond per create, so each create's clean-up removes about one expired
// order and the store keeps its size. (Create is the clean-up followed by the update.)
void BM_CreateOrderRemovingExpired(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    auto store = filled(held, kStart + microseconds(1), microseconds(1));
    std::vector<Order> batch = fresh(held, kStart + std::chrono::hours(24 * 8));
    std::size_t next = 0;
    for (auto _ : state) {
        const UtcTime now = kStart + microseconds(static_cast<std::int64_t>(next) + 1);
        benchmark::DoNotOptimize(store->remove_stale_orders(now));
        benchmark::DoNotOptimize(store->update(std::move(batch[next++])));
    }
    state.counters["held"] = static_cast<double>(store->size());
}
BENCHMARK(BM_CreateOrderRemovingExpired)->Arg(100'000)->Arg(1'000'000)->Iterations(kCalls)
    ->Unit(benchmark::kMicrosecond);

// One account's ten orders, accounts taken in turn.
void BM_ListByAccount(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    auto store = filled(held, UtcTime::now() + std::chrono::hours(24 * 7), microseconds(1), 3);
    std::vector<std::string> accounts;
    for (int i = 0; i < kCalls; ++i)
        accounts.push_back(account_of((static_cast<std::size_t>(i) * 7919 * kOrdersPerAccount) % held));
    std::size_t next = 0;
    std::size_t listed = 0;
    for (auto _ : state) {
        auto orders = store->list_by_account(accounts[next++]);
        listed += orders.size();
        benchmark::DoNotOptimize(orders.data());
    }
    state.counters["held"] = static_cast<double>(store->size());
    state.counters["listed_per_call"] = static_cast<double>(listed) / kCalls;
}
BENCHMARK(BM_ListByAccount)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

// Reference: one walk over every stored order, comparing its account and collecting the expired
// and the finished ones, as a store without indexes does per listing and per full create.
void BM_ReferenceWholeStoreWalk(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    auto store = filled(held, UtcTime::now() + std::chrono::hours(24 * 7), microseconds(1), 3);
    drelm::acme::state::StringMap<Order> all;
    all.reserve(held);
    for (Order& o : store->list()) {
        std::string id = o.id;
        all.emplace(std::move(id), std::move(o));
    }
    store.reset();
    const std::string account = account_of(held / 2);
    const UtcTime now = UtcTime::now();
    for (auto _ : state) {
        std::vector<const Order*> mine;
        std::vector<const Order*> expired;
        std::vector<std::pair<UtcTime, const Order*>> finished;
        for (const auto& [id, o] : all) {
            if (o.account_id == account) mine.push_back(&o);
            if (o.expires < now) expired.push_back(&o);
            if (drelm::acme::state::is_final(o.status)) finished.emplace_back(o.expires, &o);
        }
        benchmark::DoNotOptimize(mine.data());
        benchmark::DoNotOptimize(expired.data());
        benchmark::DoNotOptimize(finished.data());
    }
    state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_ReferenceWholeStoreWalk)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

// One clean-up batch: a store of `held` orders, all valid and live, loses the 25,000 expiring
// first. This is the memory side, which runs under the order store's exclusive lock.
void BM_CleanUpBatchInMemory(benchmark::State& state) {
    const auto held = static_cast<std::size_t>(state.range(0));
    const UtcTime live = UtcTime::now() + std::chrono::hours(24 * 7);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = filled(held, live, microseconds(1), 1);
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->remove_stale_orders());
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CleanUpBatchInMemory)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same batch in the file store, each removed order with its file in TMPDIR: the commit that
// runs the clean-up (under the store's lock; it only queues the files), and the deletion of the
// 25,000 queued files (on the blocking pool with no store lock, 256 per written order file),
// which the commit used to do under the lock.
void BM_CleanUpBatchInFileStore(benchmark::State& state) {
    const UtcTime live = UtcTime::now() + std::chrono::hours(24 * 7);
    double commit_ms = 0;
    double delete_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        drelm::base::testing::ScratchDir dir{"drelm-bench"};
        auto store = FileOrderStore::open(dir.path()).value();
        for (std::size_t i = 0; i < 100'000; ++i)
            store->commit(order(i, live + microseconds(static_cast<std::int64_t>(i)), OrderStatus::Valid),
                          OrderChange::Update);
        for (std::size_t i = 0; i < drelm::acme::state::kFinishedOrdersPerCleanup; ++i)
            (void)drelm::acme::state::write_order_file(store->dir(), *store->find(uuid_like(i)));
        Order created = order(200'000, live + std::chrono::hours(24));
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(store->commit(std::move(created), OrderChange::Create));
        const auto committed = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(store->delete_removed_files());
        const auto deleted = std::chrono::steady_clock::now();
        commit_ms += std::chrono::duration<double, std::milli>(committed - started).count();
        delete_ms += std::chrono::duration<double, std::milli>(deleted - committed).count();
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.counters["commit_ms"] = commit_ms / static_cast<double>(state.iterations());
    state.counters["delete_files_ms"] = delete_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CleanUpBatchInFileStore)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
