#pragma once
// A cell filled at most once by an asynchronous, fallible initialisation: concurrent first
// callers wait for the one initialisation in progress and then read its value; a failed one
// leaves the cell empty and the next caller tries again. Reading never blocks.
//
//   auto pem = co_await cell.get_or_try_init<SignerError>([&] { return fetch_ca_certificate(); });

#include <utility>  // before any Asio header: Boost 1.74 with g++ 12 needs it

#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "acme/signer/async_semaphore.hpp"
#include "base/result.hpp"

namespace drelm::acme::signer {

template <typename T>
class AsyncOnceCell {
public:
    AsyncOnceCell() = default;
    AsyncOnceCell(const AsyncOnceCell&) = delete;
    AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // `init` is called with no argument and returns awaitable<Result<T, E>>.
    template <typename E, typename Init>
    boost::asio::awaitable<base::Result<T, E>> get_or_try_init(Init init) {
        std::optional<T> held = get();
        if (held) co_return std::move(*held);
        std::optional<AsyncSemaphore::Permit> turn = co_await gate_.acquire();
        held = get();
        if (held) co_return std::move(*held);
        base::Result<T, E> made = co_await init();
        if (made) {
            std::lock_guard lock(mutex_);
            value_ = made.value();
        }
        co_return made;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
    AsyncSemaphore gate_{1};  // one initialisation at a time; never closed
};

}  // namespace drelm::acme::signer
