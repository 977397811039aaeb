#pragma once
// Runs a piece of blocking work on another executor (the server's blocking pool) and resumes the
// awaiting coroutine on its own executor with the result:
//
//   const bool ok = co_await run_on(blocking, [&] { return verify_password_hash(password, phc); });
//
// The work may refer to the caller's locals: the caller stays suspended until the work has
// returned. The blocking pool's size also bounds how many such pieces run at once, which keeps
// memory-hard work (Argon2 with 64 MiB a run) from multiplying with the number of requests.
// An exception thrown by the work is rethrown in the caller.

#include <utility>  // before any Asio header: Boost 1.74 with g++ 12 needs it

#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drelm::acme::http {

namespace detail {
// The outcome of one piece of work as it travels back to the caller: its value (nothing for
// void work) or the exception it threw.
template <typename R>
struct Outcome {
    std::optional<R> value;
    std::exception_ptr failure;
};
template <>
struct Outcome<void> {
    std::exception_ptr failure;
};

template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

template <typename Executor, typename Work>
    requires(!detail::is_optional<Executor>)
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on(Executor executor, Work work) {
    using R = std::invoke_result_t<Work&>;
    using Outcome = detail::Outcome<R>;
    Outcome outcome = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
        [executor, &work](auto handler) mutable {
            boost::asio::post(executor, [&work, handler = std::move(handler)]() mutable {
                Outcome done;
                try {
                    if constexpr (std::is_void_v<R>) {
                        work();
                    } else {
                        done.value.emplace(work());
                    }
                } catch (...) {
                    done.failure = std::current_exception();
                }
                auto home = boost::asio::get_associated_executor(handler);
                boost::asio::post(home, [handler = std::move(handler), done = std::move(done)]() mutable {
                    std::move(handler)(std::move(done));
                });
            });
        },
        boost::asio::use_awaitable);
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// As above; without an executor (tests, tools) the work runs on the calling thread.
template <typename Executor, typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on(std::optional<Executor> executor, Work work) {
    if (!executor) co_return work();
    co_return co_await run_on(*executor, std::move(work));
}

}  // namespace drelm::acme::http
