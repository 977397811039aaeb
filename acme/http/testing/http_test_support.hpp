#pragma once
// Helpers of the HTTP layer tests: running a coroutine to its end, a final handler that records
// what reached it, Python as an independent peer, and the captured log lines of the state tests.

#include <utility>  // before any Asio header

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "acme/http/http_message.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::http::testing {

using state::testing::LogCapture;

// A monotonic clock the test moves by hand, for the stores and limiters that read time through a
// function (the nonce store, the rate limiter).
struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    std::function<std::chrono::steady_clock::time_point()> reader() {
        return [this] { return now; };
    }
};

// Runs `operation` on a fresh one-thread context until it ends; rethrows what it threw.
template <typename T>
T run_coroutine(boost::asio::awaitable<T> operation) {
    boost::asio::io_context context;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, std::move(operation), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

template <typename Make>
    requires std::is_invocable_v<Make>
auto run_coroutine(Make make) {
    return run_coroutine(make());
}

// The output lines of `script` run by /usr/bin/python3 (python3-argon2, hmac, hashlib: peers
// independent of our code) with `args` as its arguments; a failed run fails the test.
inline std::vector<std::string> python_lines(const std::string& script, const std::vector<std::string>& args) {
    std::string command = "/usr/bin/python3 -c " + base::testing::shell_quote(script);
    for (const auto& arg : args) {
        command += ' ';
        command += base::testing::shell_quote(arg);
    }
    const auto result = base::testing::run_command(command);
    EXPECT_TRUE(result.ok()) << result.output;
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The end of a stack under test: answers `reply` and keeps a copy of the request it saw.
struct RecordingHandler {
    Response reply = Response::text(200, "ok");
    std::optional<Request> seen{};
    int calls = 0;

    Handler handler() {
        return [this](Request& request) -> boost::asio::awaitable<Response> {
            ++calls;
            seen = request;
            co_return reply;
        };
    }
};

}  // namespace drelm::acme::http::testing
