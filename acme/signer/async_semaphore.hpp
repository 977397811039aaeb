#pragma once
// A counting semaphore for coroutines: at most N holders at a time, the others wait in arrival
// order without holding a thread. Asio 1.74 has none of its own.
//
//   auto permit = co_await semaphore.acquire();   // std::nullopt once the semaphore is closed
//   if (!permit) co_return ...;
//   ...                                           // the permit returns when `permit` goes away
//
// A waiter whose coroutine is destroyed while it waits (its request abandoned, the io_context
// shutting down) leaves the queue; one that had just been handed a permit hands it on. The
// semaphore must outlive its permits and its waiters.

#include <utility>  // before any Asio header: Boost 1.74 with g++ 12 needs it

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace drelm::acme::signer {

class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    class Permit {
    public:
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

    private:
        friend class AsyncSemaphore;
        explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
        AsyncSemaphore* owner_;
    };

    // A permit at once, or nothing when none is free, others already wait, or it is closed.
    std::optional<Permit> try_acquire();
    // Waits, without a limit, for a permit; nothing once the semaphore is closed.
    boost::asio::awaitable<std::optional<Permit>> acquire();
    // Ends every wait with nothing, and every later acquire too. Permits held stay valid.
    void close();

    std::size_t available() const;
    std::size_t waiting() const;

private:
    struct Waiter;
    void release();
    void release_locked();

    mutable std::mutex mutex_;
    std::size_t available_;
    bool closed_ = false;
    std::list<Waiter*> waiters_;
};

}  // namespace drelm::acme::signer
