/*
 * Exercises the semaphore and the once-cell built on it by spawning coroutines on an io_context
 * and driving that context from the test. Except in the many-threads test, one thread runs
 * everything, so plain ints and vectors can be shared between coroutines. The coroutines refer to
 * the test's locals, so these must outlive the context's work. Tests that need a certain moment,
 * such as a full queue, step the context with run_until; the others run it until no work is left.
 */
#include <utility>  // before any Asio header

#include "acme/signer/async_semaphore.hpp"

#include <gtest/gtest.h>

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
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acme/signer/async_once_cell.hpp"
#include "acme/signer/signer_error.hpp"

namespace drelm::acme::signer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The timer lives in the coroutine's frame, so waiting suspends the caller and leaves the thread
// free for other coroutines.
asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
}

// Runs the context until `done` holds, a few seconds at most.
template <typename Done>
void run_until(asio::io_context& context, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        context.run_for(5ms);
        // A context that runs out of work stops, and every later run_for would return at once
        // until it is restarted.
        if (context.stopped()) context.restart();
    }
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(done());
}

TEST(AsyncSemaphoreTest, WaitersAreServedInArrivalOrderAndNeverMoreThanThePermits) {
    asio::io_context context;
    AsyncSemaphore semaphore(2);
    std::vector<int> order;
    int holding = 0;
    int most = 0;
    for (int i = 0; i < 6; ++i) {
        asio::co_spawn(context, [&, i]() -> asio::awaitable<void> {
            auto permit = co_await semaphore.acquire();
            EXPECT_TRUE(permit.has_value());
            order.push_back(i);
            // `most` records the highest number of holders at one time. Six tasks that pause while
            // holding force the last four to queue for the two permits.
            most = std::max(most, ++holding);
            co_await pause(2ms);
            --holding;
        }, asio::detached);
    }
    context.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Exactly two, not merely at most two: both permits must have been in use together.
    EXPECT_EQ(most, 2);
    EXPECT_EQ(semaphore.available(), 2u);
}

TEST(AsyncSemaphoreTest, TryAcquireDoesNotJumpTheQueue) {
    asio::io_context context;
    AsyncSemaphore semaphore(1);
    auto held = semaphore.try_acquire();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(semaphore.try_acquire().has_value());
    bool got = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto permit = co_await semaphore.acquire();
        got = permit.has_value();
    }, asio::detached);
    run_until(context, [&] { return semaphore.waiting() == 1; });
    held.reset();  // handed to the waiter, not back to the pool
    // The release marked the waiter as granted and emptied the queue, but left the free count at
    // 0, so this attempt finds nothing even though the waiter has not resumed yet.
    EXPECT_FALSE(semaphore.try_acquire().has_value());
    // Once `got` is seen, the coroutine has also finished and returned its permit, as it does not
    // suspend again after setting it.
    run_until(context, [&] { return got; });
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphoreTest, CloseEndsEveryWaitAndEveryLaterAcquire) {
    asio::io_context context;
    AsyncSemaphore semaphore(1);
    // Held through the whole test, so the three coroutines below have to queue.
    auto held = semaphore.try_acquire();
    int ended_empty = 0;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
            auto permit = co_await semaphore.acquire();
            if (!permit) ++ended_empty;
        }, asio::detached);
    }
    run_until(context, [&] { return semaphore.waiting() == 3; });
    semaphore.close();
    run_until(context, [&] { return ended_empty == 3; });
    bool later_empty = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto permit = co_await semaphore.acquire();
        later_empty = !permit.has_value();
    }, asio::detached);
    // A stopped context would return from run at once, leaving the new coroutine unstarted.
    context.restart();
    context.run();
    EXPECT_TRUE(later_empty);
    EXPECT_FALSE(semaphore.try_acquire().has_value());
}

// A wait whose coroutine is destroyed, as when the io_context that runs it goes away with the
// request still pending, must neither stay in the queue nor swallow a permit.
TEST(AsyncSemaphoreTest, AnAbandonedWaiterLeavesTheQueueAndGivesBackAPermitItWasHanded) {
    struct Case {
        std::string name;
        bool grant_before_abandon;
    };
    for (const Case& c : {Case{"queued", false}, Case{"just granted", true}}) {
        SCOPED_TRACE(c.name);
        // Declared before the context because destroying a waiting frame locks the semaphore and
        // edits its queue.
        AsyncSemaphore semaphore(1);
        auto held = semaphore.try_acquire();
        bool resumed = false;
        {
            auto context = std::make_unique<asio::io_context>();
            asio::co_spawn(*context, [&]() -> asio::awaitable<void> {
                auto permit = co_await semaphore.acquire();
                resumed = true;
            }, asio::detached);
            run_until(*context, [&] { return semaphore.waiting() == 1; });
            if (c.grant_before_abandon) held.reset();  // the wake-up is queued but never runs
            // Destroys the suspended frame. While queued, the waiter removes itself from the list;
            // once granted but not resumed, it releases the permit it was handed.
            context.reset();
        }
        EXPECT_FALSE(resumed);
        EXPECT_EQ(semaphore.waiting(), 0u);
        // Returns the permit in the first case and does nothing in the second, where `held` is
        // already empty. Both must end with one free permit.
        held.reset();
        EXPECT_EQ(semaphore.available(), 1u);
        EXPECT_TRUE(semaphore.try_acquire().has_value());
    }
}

TEST(AsyncSemaphoreTest, ManyThreadsNeverHoldMoreThanThePermits) {
    asio::io_context context;
    AsyncSemaphore semaphore(3);
    std::atomic<int> holding{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    constexpr int kTasks = 300;
    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
            auto permit = co_await semaphore.acquire();
            const int now = ++holding;
            int seen = most.load();
            // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop
            // ends when this value is stored or another thread has stored one at least as high.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Suspends while still holding the permit, so that other tasks get to run and compete
            // for the rest.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            --holding;
            ++finished;
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    // The threads start after all tasks are spawned, so run finds work and does not return early.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(finished.load(), kTasks);
    // An upper bound only, since scheduling decides whether three tasks ever hold permits
    // together.
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(semaphore.available(), 3u);
}

TEST(AsyncOnceCellTest, ConcurrentFirstCallersShareOneInitialisation) {
    asio::io_context context;
    AsyncOnceCell<std::string> cell;
    int inits = 0;
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
            // The first caller keeps the gate during the pause. The other three wait there, then
            // look at the cell again and find the value, so their own init is not called.
            auto value = co_await cell.get_or_try_init<SignerError>([&]() -> asio::awaitable<base::Result<std::string, SignerError>> {
                ++inits;
                co_await pause(5ms);
                co_return std::string("PEM");
            });
            seen.push_back(value ? value.value() : value.error().to_string());
        }, asio::detached);
    }
    // The spawned bodies have not started before the context runs, so the cell is still empty.
    EXPECT_FALSE(cell.get().has_value());
    context.run();
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(seen, (std::vector<std::string>(4, "PEM")));
    EXPECT_EQ(cell.get(), std::optional<std::string>("PEM"));
}

TEST(AsyncOnceCellTest, AFailedInitialisationLeavesTheCellEmptyAndTheNextCallerTriesAgain) {
    asio::io_context context;
    AsyncOnceCell<std::string> cell;
    int inits = 0;
    std::vector<std::string> seen;
    // Each call gets its own copy of this closure, but the copies share `inits` by reference, so
    // only the first attempt overall fails.
    auto init = [&]() -> asio::awaitable<base::Result<std::string, SignerError>> {
        ++inits;
        co_await pause(2ms);
        if (inits == 1) co_return base::Err(SignerError::connection_failed("Failed to get CA cert: down"));
        co_return std::string("PEM");
    };
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
            auto value = co_await cell.get_or_try_init<SignerError>(init);
            seen.push_back(value ? value.value() : value.error().to_string());
        }, asio::detached);
    }
    context.run();
    EXPECT_EQ(inits, 2);  // the first failed, the second filled the cell, the third read it
    EXPECT_EQ(seen, (std::vector<std::string>{"Connection to CA failed: Failed to get CA cert: down", "PEM", "PEM"}));
}

}  // namespace
}  // namespace drelm::acme::signer
