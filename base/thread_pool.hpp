#pragma once
// A fixed set of worker threads for CPU-bound work that splits into independent pieces (the tree
// hashing of hash-based signatures). A caller hands in a batch of tasks and gets control back
// once every task of it has run; while it waits it runs tasks of its own batch itself, so a batch
// always finishes even when every worker is busy elsewhere, and a task may hand in a batch of its
// own to the same pool. Any number of threads may run batches at once.
//
// Nothing here throws or allocates once the pool is made: a batch lives on its caller's stack,
// and tasks must not throw (run_batch only takes tasks declared noexcept).

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace drelm::base {

class ThreadPool {
public:
    // Starts `workers` threads. A pool of 0 runs every batch on the calling thread. Should the
    // system refuse a thread, the pool keeps the ones that did start (size() says how many).
    explicit ThreadPool(std::size_t workers) noexcept;
    // Stops and joins the workers; no batch may be running on the pool any more.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The number of worker threads.
    [[nodiscard]] std::size_t size() const noexcept { return workers_.size(); }

    // Calls task(0) ... task(count - 1), each exactly once, on the workers and the calling
    // thread, and returns when all of them have returned. With no workers, or a single task,
    // the calling thread runs them one after another.
    template <typename Task>
    void run_batch(std::size_t count, Task&& task) noexcept {
        static_assert(std::is_nothrow_invocable_v<Task&, std::size_t>,
                      "a task of a batch must be declared noexcept");
        using Callable = std::remove_reference_t<Task>;
        if (count == 0) return;
        if (count == 1 || workers_.empty()) {
            for (std::size_t i = 0; i < count; ++i) task(i);
            return;
        }
        Batch batch;
        batch.call = [](void* callable, std::size_t index) noexcept {
            (*static_cast<Callable*>(callable))(index);
        };
        batch.callable = const_cast<void*>(static_cast<const void*>(std::addressof(task)));
        batch.count = count;
        run(batch);
    }

private:
    // A batch waiting for or being run; on the stack of the thread that handed it in. The
    // counters and links are guarded by the pool's mutex.
    struct Batch {
        void (*call)(void* callable, std::size_t index) noexcept = nullptr;
        void* callable = nullptr;
        std::size_t count = 0;
        std::size_t claimed = 0;   // tasks handed to a thread so far
        std::size_t finished = 0;  // tasks that have returned
        Batch* previous = nullptr;  // in the queue of batches with tasks left to hand out
        Batch* next = nullptr;
        std::condition_variable all_finished;
    };

    void run(Batch& batch) noexcept;
    void work() noexcept;
    // Hands out the next task of `batch`; the batch leaves the queue with its last task.
    std::size_t claim(Batch& batch) noexcept;

    std::mutex mutex_;
    std::condition_variable work_queued_;
    Batch* head_ = nullptr;  // oldest batch with tasks left
    Batch* tail_ = nullptr;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The number of processors the calling thread may run on (its affinity mask), at least 1.
[[nodiscard]] std::size_t available_processors() noexcept;

// The largest DRELM_THREADS value taken.
inline constexpr std::size_t kMaxThreadsSetting = 1024;

// The workers of the process-wide pool: one per processor, or, when `threads_setting` (the
// DRELM_THREADS variable) is a number from 1 to kMaxThreadsSetting, that many threads in all
// with the calling thread, which runs tasks of its own batches (so "1" means no workers: every
// batch runs on its caller alone). Any other setting is ignored.
[[nodiscard]] std::size_t default_worker_count(const char* threads_setting, std::size_t processors) noexcept;

// The process-wide pool, default_worker_count(getenv("DRELM_THREADS"), available_processors())
// workers, started on first use and kept until the process ends.
ThreadPool& default_thread_pool() noexcept;

}  // namespace drelm::base
