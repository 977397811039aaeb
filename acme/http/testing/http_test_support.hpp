#pragma once
// Helpers of the HTTP layer tests: running a coroutine to its end, requests and a final handler
// that records what reached it, and the captured log lines of the state tests.

#include <utility>  // before any Asio header

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "acme/http/http_message.hpp"
#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::http::testing {

using state::testing::LogCapture;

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
