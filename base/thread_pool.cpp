#include "base/thread_pool.hpp"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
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

std::size_t available_processors() noexcept {
    // The calling thread's affinity mask: what a container, taskset or a cgroup's cpuset leaves
    // the process, where hardware_concurrency() counts every processor of the machine.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}

std::size_t default_worker_count(const char* threads_setting, std::size_t processors) noexcept {
    if (threads_setting != nullptr && *threads_setting != '\0') {
        std::size_t threads = 0;
        const char* end = threads_setting + std::strlen(threads_setting);
        const auto [at, error] = std::from_chars(threads_setting, end, threads);
        if (error == std::errc{} && at == end && threads >= 1 && threads <= kMaxThreadsSetting)
            return threads - 1;  // the calling thread is one of them
    }
    return processors;
}

ThreadPool& default_thread_pool() noexcept {
    // Never destroyed: a thread still hashing while the process exits must find it whole.
    static ThreadPool* const pool =
        new ThreadPool(default_worker_count(std::getenv("DRELM_THREADS"), available_processors()));
    return *pool;
}

}  // namespace drelm::base
