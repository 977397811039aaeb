#include "acme/signer/async_semaphore.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drelm::acme::signer {

// One suspended acquire, living in its coroutine's frame. Its timer never expires on its own:
// it only carries the wake-up, so a frame destroyed while waiting drops the pending wait through
// the io_context like any other. Every touch of the timer happens under the semaphore's mutex.
struct AsyncSemaphore::Waiter {
    Waiter(AsyncSemaphore& owner, const boost::asio::any_io_executor& executor)
        : owner(owner), timer(executor, boost::asio::steady_timer::time_point::max()) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
        std::lock_guard lock(owner.mutex_);
        if (queued) {
            owner.waiters_.erase(position);
        } else if (granted && !taken) {
            owner.release_locked();
        }
    }

    AsyncSemaphore& owner;
    boost::asio::steady_timer timer;
    std::list<Waiter*>::iterator position{};
    bool queued = false;
    bool granted = false;
    bool taken = false;
};

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

AsyncSemaphore::Permit::~Permit() {
    if (owner_) owner_->release();
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    if (closed_ || available_ == 0 || !waiters_.empty()) return std::nullopt;
    --available_;
    return Permit(this);
}

boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
    const auto executor = co_await boost::asio::this_coro::executor;
    Waiter waiter(*this, executor);
    {
        std::lock_guard lock(mutex_);
        if (closed_) co_return std::nullopt;
        if (available_ > 0 && waiters_.empty()) {
            --available_;
            co_return Permit(this);
        }
        waiter.position = waiters_.insert(waiters_.end(), &waiter);
        waiter.queued = true;
    }
    for (;;) {
        // The wait is started under the mutex, so a grant cannot slip in between the check and
        // the start of the wait.
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this, &waiter, executor](auto handler) {
                std::lock_guard lock(mutex_);
                if (waiter.granted || !waiter.queued) {
                    boost::asio::post(executor, [handler = std::move(handler)]() mutable { handler(); });
                    return;
                }
                // The wake-up is a cancelled wait: its error code is expected and says nothing.
                waiter.timer.async_wait(
                    [handler = std::move(handler)](const boost::system::error_code&) mutable { handler(); });
            },
            boost::asio::use_awaitable);
        std::lock_guard lock(mutex_);
        if (waiter.granted) {
            waiter.taken = true;
            co_return Permit(this);
        }
        if (!waiter.queued) co_return std::nullopt;  // closed
    }
}

void AsyncSemaphore::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Waiter* waiter : waiters_) {
        waiter->queued = false;
        waiter->timer.cancel();
    }
    waiters_.clear();
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void AsyncSemaphore::release() {
    std::lock_guard lock(mutex_);
    release_locked();
}

void AsyncSemaphore::release_locked() {
    if (waiters_.empty()) {
        ++available_;
        return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->queued = false;
    next->granted = true;
    next->timer.cancel();
}

}  // namespace drelm::acme::signer
