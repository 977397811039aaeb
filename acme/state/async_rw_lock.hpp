#pragma once
// An asynchronous reader-writer lock for coroutines on Boost.Asio: the lock that the server's
// shared state keeps each store and map behind.
//
//   auto guard = co_await lock.lock_shared();  // many readers at once
//   auto guard = co_await lock.lock();         // one writer, no readers
//
// A coroutine that cannot have the lock at once is suspended, never its thread. Waiters are
// served in arrival order: a writer that is waiting holds back readers that come after it, so a
// steady stream of readers cannot starve a writer; readers queued one after another are let in
// together. A waiter is always resumed through its own executor (posted), never from inside the
// call that released the lock, so long hand-over chains do not grow the stack and a releasing
// coroutine finishes its step before the next holder runs. A guard may be released on any
// thread, a thread of the blocking pool included.
//
// While a coroutine waits, its executor counts outstanding work, so `io_context::run` does not
// return underneath it. The lock must outlive every coroutine waiting on it.

#include <utility>  // before any Asio header: Boost 1.74 with g++ 12 needs it

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace drelm::acme::state {

class AsyncRwLock {
public:
    template <bool Exclusive>
    class Guard;
    using SharedGuard = Guard<false>;
    using UniqueGuard = Guard<true>;

    AsyncRwLock();
    ~AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Shared (read) access, once no writer holds or waits ahead of this call.
    boost::asio::awaitable<SharedGuard> lock_shared();
    // Exclusive (write) access, once no one else holds the lock or waits ahead of this call.
    boost::asio::awaitable<UniqueGuard> lock();

    // The same without waiting: nothing when the lock cannot be had at once (a waiter ahead of
    // the call counts as not at once). For code outside a coroutine, such as start-up.
    std::optional<SharedGuard> try_lock_shared();
    std::optional<UniqueGuard> try_lock();

private:
    struct Waiter;
    template <typename Handler>
    struct HandlerWaiter;
    template <typename Handler>
    void wait(bool exclusive, Handler handler);

    bool shared_free() const;
    bool unique_free() const;
    void unlock_shared();
    void unlock();
    // With the lock free: hands it to the waiters at the head of the queue and resumes them.
    void hand_over(std::unique_lock<std::mutex>& held);

    mutable std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<std::unique_ptr<Waiter>> queue_;
};

// Holds one side of the lock until it ends, is released or is moved from.
template <bool Exclusive>
class AsyncRwLock::Guard {
public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
        if (this != &other) {
            unlock();
            lock_ = std::exchange(other.lock_, nullptr);
        }
        return *this;
    }
    ~Guard() { unlock(); }

    bool owns_lock() const { return lock_ != nullptr; }
    // Releases the lock before the guard ends; a second call does nothing.
    void unlock() {
        if (lock_ == nullptr) return;
        AsyncRwLock* lock = std::exchange(lock_, nullptr);
        if constexpr (Exclusive) {
            lock->unlock();
        } else {
            lock->unlock_shared();
        }
    }

private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
};

// A value that can only be reached through its lock:
//
//   AsyncRwLocked<MemoryOrderStore> orders;
//   auto store = co_await orders.read();    // store->get(id)
//   auto store = co_await orders.write();   // store->create(order)
template <typename T>
class AsyncRwLocked {
public:
    class Read {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }
        // Gives the lock up early; the accessor must not be used afterwards.
        void unlock() { guard_.unlock(); }

    private:
        friend class AsyncRwLocked;
        Read(AsyncRwLock::SharedGuard guard, const T* value) : guard_(std::move(guard)), value_(value) {}
        AsyncRwLock::SharedGuard guard_;
        const T* value_;
    };

    class Write {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        // Gives the lock up early; the accessor must not be used afterwards.
        void unlock() { guard_.unlock(); }

    private:
        friend class AsyncRwLocked;
        Write(AsyncRwLock::UniqueGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
        AsyncRwLock::UniqueGuard guard_;
        T* value_;
    };

    template <typename... Args>
    explicit AsyncRwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    boost::asio::awaitable<Read> read() { co_return Read(co_await lock_.lock_shared(), &value_); }
    boost::asio::awaitable<Write> write() { co_return Write(co_await lock_.lock(), &value_); }

    // Direct access while nothing else can reach the value yet (building the shared state).
    T& unshared() { return value_; }

private:
    AsyncRwLock lock_;
    T value_;
};

}  // namespace drelm::acme::state
