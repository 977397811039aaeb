/*
 * Checks the lock's arrival order, its hand-over and its exclusion. The ordering tests drive a
 * one-thread context step by step until nothing more can run, so the sequence of grants is
 * deterministic. The load tests run the same context on several threads and count broken rules in
 * atomics, which are judged after all threads have joined.
 */
#include <utility>  // before any Asio header

#include "acme/state/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drelm::acme::state {
namespace {

namespace asio = boost::asio;
using Guard = std::variant<std::monostate, AsyncRwLock::SharedGuard, AsyncRwLock::UniqueGuard>;

// Lets every other ready coroutine of the executor run before this one goes on.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Runs what is ready on a one-thread context until every coroutine is finished or waiting.
void settle(asio::io_context& context) {
    // A context that ran out of work is stopped, and poll would then run nothing, even with new
    // coroutines spawned.
    if (context.stopped()) context.restart();
    // poll returns the number of handlers it ran, so zero means that whatever is left is waiting
    // for the lock.
    while (context.poll() > 0) {
    }
}

// A coroutine that takes the lock, notes its name, and parks the guard in `slot` so the test
// decides when it is released.
struct Taker {
    // Held by reference, and the spawned coroutine keeps `this` and `slot` too, so the taker, the
    // lock, the list and the slot must outlive it.
    AsyncRwLock& lock;
    std::vector<std::string>& order;

    void spawn(asio::io_context& context, std::string name, bool exclusive, Guard& slot) {
        asio::co_spawn(
            context,
            [this, name, exclusive, &slot]() -> asio::awaitable<void> {
                if (exclusive) {
                    slot = co_await lock.lock();
                } else {
                    slot = co_await lock.lock_shared();
                }
                // Reached only with the guard already in its slot, so the list shows the order of
                // grants, not of requests.
                order.push_back(name);
            },
            asio::detached);
    }
};

TEST(AsyncRwLock, ReadersShareWritersExcludeAndWaitersAreServedInArrivalOrder) {
    asio::io_context context;
    AsyncRwLock lock;
    std::vector<std::string> order;
    Taker taker{lock, order};
    // Declared after the lock and the context, so guards still held at the end are released while
    // both exist.
    Guard r1, r2, r3, w1, w2;

    taker.spawn(context, "r1", false, r1);
    taker.spawn(context, "r2", false, r2);
    settle(context);
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2"}));  // two readers at once
    EXPECT_FALSE(lock.try_lock());
    // The temporary guard ends with this check, taking the reader count from 2 to 3 and back to 2.
    EXPECT_TRUE(lock.try_lock_shared());

    taker.spawn(context, "w1", true, w1);
    taker.spawn(context, "r3", false, r3);
    settle(context);
    // The writer waits for the readers, and the reader behind the writer waits for the writer
    // even though readers hold the lock: readers arriving later cannot starve a writer.
    EXPECT_EQ(order.size(), 2u);
    // Only readers hold the lock here, yet a new one is refused because w1 is in the queue.
    EXPECT_FALSE(lock.try_lock_shared());

    // Replacing the guard in the variant destroys it, which releases the lock.
    r1 = std::monostate{};
    settle(context);
    EXPECT_EQ(order.size(), 2u);  // r2 still reads

    r2 = std::monostate{};
    settle(context);
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "w1"}));

    // w2 queues behind r3, so releasing w1 must let r3 in first, although a writer is waiting as
    // well.
    taker.spawn(context, "w2", true, w2);
    settle(context);
    w1 = std::monostate{};
    settle(context);
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "w1", "r3"}));  // r3 came before w2

    r3 = std::monostate{};
    settle(context);
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "w1", "r3", "w2"}));
    EXPECT_FALSE(lock.try_lock_shared());
    w2 = std::monostate{};
    // Succeeds only if the reader count, the writer flag and the queue are all back to their
    // initial state.
    EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncRwLock, ReadersQueuedTogetherComeInTogether) {
    asio::io_context context;
    AsyncRwLock lock;
    std::vector<std::string> order;
    Taker taker{lock, order};
    Guard w, r1, r2, r3, w2, r4;

    taker.spawn(context, "w", true, w);
    // Makes sure w holds the lock before the others ask; they then queue as r1, r2, r3, w2, r4.
    settle(context);
    taker.spawn(context, "r1", false, r1);
    taker.spawn(context, "r2", false, r2);
    taker.spawn(context, "r3", false, r3);
    taker.spawn(context, "w2", true, w2);
    taker.spawn(context, "r4", false, r4);
    settle(context);
    w = std::monostate{};
    settle(context);
    // One release grants the three readers ahead of w2. r4 is a reader too but stays out, because
    // the batch ends at the first writer.
    EXPECT_EQ(order, (std::vector<std::string>{"w", "r1", "r2", "r3"}));
}

TEST(AsyncRwLock, AWaiterIsResumedThroughItsExecutorNotInsideTheRelease) {
    asio::io_context context;
    AsyncRwLock lock;
    bool releaser_went_on = false;
    // Left empty if the waiter never runs, which keeps that failure apart from having seen false.
    std::optional<bool> seen_by_waiter;

    auto held = lock.try_lock();
    ASSERT_TRUE(held);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await lock.lock();
            seen_by_waiter = releaser_went_on;
        },
        asio::detached);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            // Gives the first coroutine its turn, so that it is already queued when the lock is
            // released.
            co_await yield();
            held->unlock();
            // The release has only posted the waiter, and this context has one thread, so the flag
            // is set before the waiter can read it.
            releaser_went_on = true;
            co_return;
        },
        asio::detached);
    settle(context);
    ASSERT_TRUE(seen_by_waiter.has_value());
    EXPECT_TRUE(*seen_by_waiter);
}

TEST(AsyncRwLock, LongHandOverChainsDoNotGrowTheStack) {
    // Each waiter releases the lock as soon as it has it; resumed inline, the chain would nest
    // one release inside the other and overflow the stack.
    asio::io_context context;
    AsyncRwLock lock;
    constexpr int kWaiters = 50'000;
    int served = 0;
    auto held = lock.try_lock();
    for (int i = 0; i < kWaiters; ++i) {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto guard = co_await lock.lock();
                // The guard ends with the coroutine right after this, and its release posts the
                // next waiter.
                ++served;
            },
            asio::detached);
    }
    settle(context);
    EXPECT_EQ(served, 0);
    // Called outside the context, so it posts just the first waiter; settle then runs the whole
    // chain from the event loop.
    held->unlock();
    settle(context);
    EXPECT_EQ(served, kWaiters);
}

TEST(AsyncRwLock, AGuardCanBeReleasedOnAnotherThread) {
    asio::io_context context;
    AsyncRwLock lock;
    std::thread releaser;
    bool second_writer_in = false;

    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await lock.lock();
            // Hand the guard to a thread outside the io_context (as a blocking-pool job would).
            releaser = std::thread([g = std::move(guard)]() mutable { g.unlock(); });
            co_return;
        },
        asio::detached);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            // Lets the first coroutine take the lock before this one asks for it.
            co_await yield();
            auto guard = co_await lock.lock();
            second_writer_in = true;
        },
        asio::detached);
    // The waiting coroutine counts as work: run() returns only once it has finished.
    context.run();
    // The thread must be joined before its object is destroyed, or the program terminates.
    releaser.join();
    EXPECT_TRUE(second_writer_in);
}

TEST(AsyncRwLock, ManyCoroutinesOnManyThreadsKeepReadersAndWritersApart) {
    asio::io_context context;
    AsyncRwLock lock;
    constexpr int kCoroutines = 64;
    constexpr int kSteps = 300;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> faults{0};
    std::atomic<int> max_readers{0};
    std::int64_t value = 0;  // only written under the exclusive lock
    std::atomic<std::int64_t> writes{0};

    for (int c = 0; c < kCoroutines; ++c) {
        asio::co_spawn(
            context,
            [&, c]() -> asio::awaitable<void> {
                for (int step = 0; step < kSteps; ++step) {
                    // One step in four writes. Each coroutine covers 300 consecutive values of c +
                    // step, so it makes exactly 75 writes, 64 * 75 = 4800 in all.
                    if ((c + step) % 4 == 0) {
                        auto guard = co_await lock.lock();
                        // fetch_add returns the count before the addition, so anything but 0 means
                        // another writer is inside.
                        if (writers.fetch_add(1) != 0 || readers.load() != 0) ++faults;
                        const std::int64_t before = value;
                        // Suspending between the read and the write-back gives an overlapping
                        // writer the chance to lose an update, which the final comparison of value
                        // and writes would show.
                        co_await yield();
                        value = before + 1;
                        ++writes;
                        // Counted out while the guard is still held; otherwise the next holder
                        // could see a stale count and report a false fault.
                        writers.fetch_sub(1);
                    } else {
                        auto guard = co_await lock.lock_shared();
                        const int now = readers.fetch_add(1) + 1;
                        int seen = max_readers.load();
                        // Raises the maximum without losing a concurrent raise: a failed exchange
                        // reloads `seen`, and the loop ends once `now` is no longer larger.
                        while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
                        }
                        if (writers.load() != 0) ++faults;
                        const std::int64_t before = value;
                        co_await yield();
                        // A reader must find the value unchanged across its suspension, since no
                        // writer may enter meanwhile.
                        if (value != before) ++faults;
                        readers.fetch_sub(1);
                    }
                }
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { context.run(); });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(value, writes.load());
    EXPECT_EQ(writes.load(), kCoroutines * kSteps / 4);
    EXPECT_GT(max_readers.load(), 1);  // readers did overlap
}

TEST(AsyncRwLock, AWriterGetsInUnderAStreamOfReadersOnManyThreads) {
    asio::io_context context;
    AsyncRwLock lock;
    constexpr int kReaders = 16;
    constexpr int kWrites = 100;
    constexpr std::int64_t kReaderGiveUp = 2'000'000;  // total reads after which readers stop
    std::atomic<bool> writer_done{false};
    std::atomic<std::int64_t> reads{0};
    std::atomic<int> writes{0};

    for (int r = 0; r < kReaders; ++r) {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                // Each reader comes back at once, so some reader nearly always holds the lock.
                while (!writer_done.load() && reads.fetch_add(1) < kReaderGiveUp) {
                    auto guard = co_await lock.lock_shared();
                    co_await yield();
                }
            },
            asio::detached);
    }
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kWrites; ++i) {
                // Pauses without the lock between writes, so readers can come back and the writer
                // has to compete for it again.
                co_await yield();
                auto guard = co_await lock.lock();
                ++writes;
            }
            writer_done = true;
        },
        asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run(); });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(writes.load(), kWrites);
    // Readers stop either at this limit or when the writer is done; a count below it shows that
    // the writer finished first.
    EXPECT_LT(reads.load(), kReaderGiveUp) << "the readers ran out before the writer was through";
}

TEST(AsyncRwLocked, TheValueIsReachedThroughTheLock) {
    asio::io_context context;
    // The arguments go to the vector's constructor: three elements of value 7.
    AsyncRwLocked<std::vector<int>> numbers(3, 7);
    std::vector<int> seen;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            {
                // The inner scope ends the write access before the read is requested; held any
                // longer, the coroutine would wait for itself forever.
                auto writer = co_await numbers.write();
                writer->push_back(9);
            }
            auto reader = co_await numbers.read();
            seen = *reader;
        },
        asio::detached);
    context.run();
    EXPECT_EQ(seen, (std::vector<int>{7, 7, 7, 9}));
}

}  // namespace
}  // namespace drelm::acme::state
