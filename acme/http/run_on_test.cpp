/*
 * Checks on which thread work runs, where its caller resumes and how results and exceptions travel
 * back. Thread identifiers recorded inside the work and after the await are compared with the
 * test's own thread, on which `run_coroutine` is expected to drive the coroutine.
 */
#include <utility>  // before any Asio header

#include "acme/http/run_on.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "acme/http/testing/http_test_support.hpp"

namespace drelm::acme::http {
namespace {

using testing::run_coroutine;

TEST(RunOnTest, WorkRunsOnTheGivenExecutorAndTheCallerResumesOnItsOwn) {
    boost::asio::thread_pool pool(2);
    const auto caller = std::this_thread::get_id();
    std::thread::id worked_on;
    std::thread::id resumed_on;
    // The work reads this through a reference, which stays valid because the enclosing coroutine
    // waits for the work to finish.
    const std::string text = "kept alive by the suspended caller";
    const std::size_t length = run_coroutine([&]() -> boost::asio::awaitable<std::size_t> {
        const std::size_t n = co_await run_on(pool.get_executor(), [&] {
            worked_on = std::this_thread::get_id();
            return text.size();
        });
        resumed_on = std::this_thread::get_id();
        co_return n;
    });
    EXPECT_EQ(length, text.size());
    EXPECT_NE(worked_on, caller);
    EXPECT_EQ(resumed_on, caller);
}

TEST(RunOnTest, VoidWorkExceptionsAndTheInlineFallback) {
    boost::asio::thread_pool pool(1);
    int ran = 0;
    run_coroutine([&]() -> boost::asio::awaitable<bool> {
        // Void work takes the branch without a stored value. The plain `int` needs no atomic,
        // since the await orders the increment before the read below.
        co_await run_on(pool.get_executor(), [&] { ++ran; });
        co_return true;
    });
    EXPECT_EQ(ran, 1);

    const auto failing = [&]() -> boost::asio::awaitable<int> {
        // The explicit `-> int` matters: a body that only throws would be deduced as void and test
        // the other branch.
        co_return co_await run_on(pool.get_executor(), []() -> int { throw std::runtime_error("work failed"); });
    };
    EXPECT_THROW(run_coroutine(failing), std::runtime_error);

    const auto caller = std::this_thread::get_id();
    std::thread::id worked_on;
    EXPECT_EQ(run_coroutine([&]() -> boost::asio::awaitable<int> {
                  // An empty optional selects the overload that calls the work directly; the
                  // executor overload excludes optionals by its constraint.
                  co_return co_await run_on(std::optional<boost::asio::any_io_executor>{}, [&] {
                      worked_on = std::this_thread::get_id();
                      return 7;
                  });
              }),
              7);
    EXPECT_EQ(worked_on, caller);
}

}  // namespace
}  // namespace drelm::acme::http
