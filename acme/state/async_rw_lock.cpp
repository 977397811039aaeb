/*
 * Keeps a writer flag, a reader count and a queue of suspended coroutines, all guarded by one
 * mutex that is never held across a suspension. An acquire first tries to take the lock on the
 * spot; failing that, it suspends and leaves its continuation in the queue. Whoever grants the
 * lock updates the flag or count on the receiver's behalf, so a guard is only ever built for
 * access already recorded, and its release undoes exactly that record.
 */
#include "acme/state/async_rw_lock.hpp"

#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drelm::acme::state {

// A suspended coroutine in the queue. The lock is handed to it before it is resumed, so the
// resumed coroutine only wraps what it already holds into a guard.
struct AsyncRwLock::Waiter {
    explicit Waiter(bool exclusive) : exclusive(exclusive) {}
    virtual ~Waiter() = default;
    // Posts the coroutine's continuation to its executor.
    virtual void resume() = 0;

    const bool exclusive;
};

// Hides the concrete handler type behind Waiter so that one queue can hold continuations of
// different types.
template <typename Handler>
struct AsyncRwLock::HandlerWaiter final : AsyncRwLock::Waiter {
    using Executor = boost::asio::associated_executor_t<Handler>;
    using Work = std::decay_t<decltype(boost::asio::prefer(std::declval<const Executor&>(),
                                                           boost::asio::execution::outstanding_work.tracked))>;

    HandlerWaiter(bool exclusive, Handler h)
        : Waiter(exclusive),
          work(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                   boost::asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}

    void resume() override {
        // Fetched before the handler is moved into post, since a moved-from handler may no longer
        // yield its executor. The move also means resume may run only once per waiter.
        const Executor executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(executor, std::move(handler));
    }

    Work work;  // keeps the executor's run loop alive while the coroutine waits
    Handler handler;
};

// Defined here because destroying the queue's unique_ptrs needs the complete Waiter, which the
// header only declares.
AsyncRwLock::AsyncRwLock() = default;
AsyncRwLock::~AsyncRwLock() = default;

// Both checks need mutex_ held. The empty-queue condition keeps arrival order: with two readers in
// and a writer queued, a third reader gets false.
bool AsyncRwLock::shared_free() const { return !writer_ && queue_.empty(); }
bool AsyncRwLock::unique_free() const { return !writer_ && readers_ == 0 && queue_.empty(); }

template <typename Handler>
void AsyncRwLock::wait(bool exclusive, Handler handler) {
    auto waiter = std::make_unique<HandlerWaiter<Handler>>(exclusive, std::move(handler));
    // Checking and queueing under one hold of the mutex leaves no gap in which a release could
    // find the queue empty and strand this waiter.
    std::unique_lock held(mutex_);
    // The lock may have come free since the caller looked.
    if (exclusive ? unique_free() : shared_free()) {
        if (exclusive) {
            writer_ = true;
        } else {
            ++readers_;
        }
        held.unlock();
        waiter->resume();
        return;
    }
    queue_.push_back(std::move(waiter));
}

boost::asio::awaitable<AsyncRwLock::SharedGuard> AsyncRwLock::lock_shared() {
    if (auto guard = try_lock_shared()) co_return std::move(*guard);
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { wait(false, std::move(handler)); }, boost::asio::use_awaitable);
    // wait or hand_over has already counted this reader, so counting it again here would keep the
    // lock from ever coming free.
    co_return SharedGuard(this);
}

boost::asio::awaitable<AsyncRwLock::UniqueGuard> AsyncRwLock::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { wait(true, std::move(handler)); }, boost::asio::use_awaitable);
    co_return UniqueGuard(this);
}

std::optional<AsyncRwLock::SharedGuard> AsyncRwLock::try_lock_shared() {
    std::lock_guard held(mutex_);
    if (!shared_free()) return std::nullopt;
    ++readers_;
    return SharedGuard(this);
}

std::optional<AsyncRwLock::UniqueGuard> AsyncRwLock::try_lock() {
    std::lock_guard held(mutex_);
    if (!unique_free()) return std::nullopt;
    writer_ = true;
    return UniqueGuard(this);
}

void AsyncRwLock::unlock_shared() {
    std::unique_lock held(mutex_);
    // Only the last reader out hands over; before that, the head of a non-empty queue is a writer
    // that cannot enter yet.
    if (--readers_ == 0) hand_over(held);
}

void AsyncRwLock::unlock() {
    std::unique_lock held(mutex_);
    writer_ = false;
    hand_over(held);
}

void AsyncRwLock::hand_over(std::unique_lock<std::mutex>& held) {
    // With w1, r3, w2 queued, one call grants w1 alone, the next r3 alone, the one after w2.
    std::vector<std::unique_ptr<Waiter>> granted;
    if (!queue_.empty() && queue_.front()->exclusive) {
        writer_ = true;
        granted.push_back(std::move(queue_.front()));
        queue_.pop_front();
    } else {
        // Every reader up to the next waiting writer comes in together.
        while (!queue_.empty() && !queue_.front()->exclusive) {
            ++readers_;
            granted.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }
    // The mutex is dropped before posting, so executor code never runs under it; `granted` keeps
    // the waiters alive until then.
    held.unlock();
    for (auto& waiter : granted) waiter->resume();
}

}  // namespace drelm::acme::state
