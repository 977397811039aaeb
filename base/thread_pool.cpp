#include "base/thread_pool.hpp"

#include <exception>

#include <pthread.h>
#include <sched.h>

namespace drelm::base {
namespace {

// Moves the calling thread to another of the processors it may run on, leaving its affinity as
// it was. When the machine is busy with other processes, the kernel wakes a worker on the
// processor of the thread that woke it (the caller of a batch), where the two can only take
// turns; a worker that finds itself there moves off, so that the batch really runs in parallel.
void move_off(int cpu) noexcept {
    cpu_set_t allowed;
    if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return;
    cpu_set_t others = allowed;
    CPU_CLR(cpu, &others);
    if (CPU_COUNT(&others) == 0) return;
    if (pthread_setaffinity_np(pthread_self(), sizeof others, &others) != 0) return;
    pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
}

}  // namespace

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
    batch.caller_cpu = sched_getcpu();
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
        const int caller_cpu = batch.caller_cpu;
        lock.unlock();
        if (caller_cpu >= 0 && sched_getcpu() == caller_cpu) move_off(caller_cpu);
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
