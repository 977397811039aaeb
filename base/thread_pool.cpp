#include "base/thread_pool.hpp"

#include <exception>

namespace drelm::base {

ThreadPool::ThreadPool(std::size_t workers) noexcept {
    try {
        workers_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
        // Fewer workers (or none): the batches still run, on fewer threads.
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

std::size_t ThreadPool::claim(Batch& batch) noexcept {
    const std::size_t index = batch.claimed++;
    if (batch.claimed == batch.count) {
        // Nothing left to hand out: unlink the batch.
        (batch.previous != nullptr ? batch.previous->next : head_) = batch.next;
        (batch.next != nullptr ? batch.next->previous : tail_) = batch.previous;
        batch.previous = batch.next = nullptr;
    }
    return index;
}

void ThreadPool::run(Batch& batch) noexcept {
    std::unique_lock lock(mutex_);
    batch.previous = tail_;
    (tail_ != nullptr ? tail_->next : head_) = &batch;
    tail_ = &batch;
    // The calling thread takes one task itself; wake as many workers as there are others.
    const std::size_t helpers = batch.count - 1;
    if (helpers >= workers_.size()) {
        work_queued_.notify_all();
    } else {
        for (std::size_t i = 0; i < helpers; ++i) work_queued_.notify_one();
    }
    while (batch.claimed < batch.count) {
        const std::size_t index = claim(batch);
        lock.unlock();
        batch.call(batch.callable, index);
        lock.lock();
        ++batch.finished;
    }
    // The rest are running on workers; the last of them to finish wakes this thread.
    batch.all_finished.wait(lock, [&] { return batch.finished == batch.count; });
}

void ThreadPool::work() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_queued_.wait(lock, [&] { return head_ != nullptr || stopping_; });
        if (head_ == nullptr) return;
        Batch& batch = *head_;
        const std::size_t index = claim(batch);
        lock.unlock();
        batch.call(batch.callable, index);
        lock.lock();
        // Notified under the lock: the caller cannot return, and take the batch off its stack,
        // before this thread has let go of it.
        if (++batch.finished == batch.count) batch.all_finished.notify_one();
    }
}

ThreadPool& default_thread_pool() noexcept {
    // Never destroyed: a thread still hashing while the process exits must find it whole.
    static ThreadPool* const pool = new ThreadPool(std::thread::hardware_concurrency());
    return *pool;
}

}  // namespace drelm::base
