#include "base/thread_pool.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace drelm::base {
namespace {

// Runs a batch of `count` tasks that each record their index, and checks that every index ran
// exactly once and that the writes of the tasks are all seen once run_batch returns.
void expect_each_task_once(ThreadPool& pool, std::size_t count) {
    std::vector<int> runs(count, 0);        // written by the tasks without synchronisation
    std::vector<std::size_t> value(count, 0);
    pool.run_batch(count, [&](std::size_t i) noexcept {
        ++runs[i];
        value[i] = i * i + 1;
    });
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(runs[i], 1) << "task " << i << " of " << count;
        ASSERT_EQ(value[i], i * i + 1) << "task " << i << " of " << count;
    }
}

TEST(ThreadPool, RunsEveryTaskOfABatchExactlyOnce) {
    struct Case {
        std::size_t workers;
        std::size_t count;
    } cases[] = {
        {0, 0}, {0, 1}, {0, 100},          // no workers: all on the calling thread
        {1, 0}, {1, 1}, {1, 2}, {1, 500},  // a pool of one
        {3, 0}, {3, 2}, {3, 4}, {3, 1000},  // fewer, as many and more tasks than threads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.count << " tasks");
        ThreadPool pool(c.workers);
        EXPECT_EQ(pool.size(), c.workers);
        expect_each_task_once(pool, c.count);
        expect_each_task_once(pool, c.count);  // the pool is reusable
    }
}

TEST(ThreadPool, WithoutWorkersTasksRunOnTheCallingThread) {
    ThreadPool pool(0);
    std::vector<std::thread::id> ran_on(50);
    pool.run_batch(ran_on.size(), [&](std::size_t i) noexcept { ran_on[i] = std::this_thread::get_id(); });
    for (const auto& id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

// Four tasks on three workers and the caller can only all get past the meeting point when they
// run at the same time. The wait is bounded so that a pool that serialises fails instead of
// hanging; the bound says nothing about speed.
TEST(ThreadPool, TasksOfOneBatchRunOnTheWorkersAndTheCallerAtOnce) {
    ThreadPool pool(3);
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t present = 0;
    std::atomic<int> met{0};
    std::set<std::thread::id> threads;
    pool.run_batch(4, [&](std::size_t) noexcept {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++present;
        arrived.notify_all();
        if (arrived.wait_for(lock, std::chrono::seconds(60), [&] { return present == 4; })) ++met;
    });
    EXPECT_EQ(met.load(), 4);
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u) << "the caller took no part";
}

TEST(ThreadPool, BatchesFromManyThreadsAtOnceAllComplete) {
    for (std::size_t workers : {1, 3}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        ThreadPool pool(workers);
        constexpr int kCallers = 8;
        constexpr int kBatchesEach = 40;
        std::atomic<int> faults{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&, c] {
                for (int b = 0; b < kBatchesEach; ++b) {
                    const std::size_t count = static_cast<std::size_t>(1 + (c * 7 + b) % 50);
                    std::vector<int> runs(count, 0);
                    pool.run_batch(count, [&](std::size_t i) noexcept { ++runs[i]; });
                    for (int r : runs) faults += r != 1;
                }
            });
        }
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(faults.load(), 0);
    }
}

// Every worker busy with a task that itself waits on a batch: the waiting threads run their own
// batches' tasks, so nothing is left waiting for a free worker.
TEST(ThreadPool, TasksMayRunBatchesOfTheirOwnOnTheSamePool) {
    for (std::size_t workers : {1, 2}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        ThreadPool pool(workers);
        std::vector<std::vector<int>> runs(6, std::vector<int>(9, 0));
        pool.run_batch(runs.size(), [&](std::size_t outer) noexcept {
            pool.run_batch(runs[outer].size(), [&](std::size_t inner) noexcept { ++runs[outer][inner]; });
        });
        for (const auto& row : runs)
            for (int r : row) EXPECT_EQ(r, 1);
    }
}

TEST(ThreadPool, TheDefaultPoolFollowsTheSettingOrTheProcessors) {
    ThreadPool& pool = default_thread_pool();
    EXPECT_EQ(&pool, &default_thread_pool());
    EXPECT_EQ(pool.size(), default_worker_count(std::getenv("DRELM_THREADS"), available_processors()));
    expect_each_task_once(pool, 3 * pool.size() + 1);
}

// Only the processors of the affinity mask count: a thread held to one processor sees one.
TEST(ThreadPool, AvailableProcessorsFollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(available_processors(), static_cast<std::size_t>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    std::size_t seen = 0;
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) seen = available_processors();
    });
    pinned.join();
    EXPECT_EQ(seen, 1u);
}

TEST(ThreadPool, TheThreadsSettingCountsTheCallingThread) {
    const struct {
        const char* setting;
        std::size_t workers;
    } cases[] = {
        {nullptr, 6}, {"", 6}, {"1", 0}, {"4", 3}, {"1024", 1023},
        // Not a thread count: the processors decide.
        {"0", 6}, {"1025", 6}, {"-2", 6}, {"3x", 6}, {" 3", 6}, {"two", 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(default_worker_count(c.setting, 6), c.workers) << (c.setting ? c.setting : "(unset)");
}

}  // namespace
}  // namespace drelm::base
