#pragma once
// Writes of values that only ever rise (a CA's serial counter), shared between the threads that
// make them. While one thread writes the value of a key, the others that want that key written
// wait; the next write carries the highest value asked for in the meantime. A burst of writers
// therefore costs a few writes rather than one each, and they never queue behind one another's
// writes (a row lock or a file lock held through a flush would make every writer wait for every
// other). Still no caller returns success before a write of a value at least as large as its own
// succeeded. A failed write fails the caller that made it; the waiters it carried try again
// themselves. An entry lives only while some caller waits for its key, so nothing is remembered
// between bursts: a value changed elsewhere in between is never taken for written.

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace drelm::base {

template <typename Key, typename Value>
class RisingValueWrites {
public:
    // Makes sure a value at least `value` was written for `key`: calls `write(key, highest)`
    // itself, or waits for another caller's write that carries it. `write` returns a
    // Result<void, E> and must itself never lower what is stored (it may be handed a value lower
    // than one a write outside this object left).
    template <typename Write>
    auto write(const Key& key, Value value, Write&& write) -> decltype(write(key, value)) {
        std::unique_lock lock(mutex_);
        Entry& entry = entries_[key];
        if (entry.wanted < value) entry.wanted = value;
        ++entry.callers;
        decltype(write(key, value)) result{};
        for (;;) {
            if (entry.written && !(entry.durable < value)) break;
            if (entry.writing) {
                written_.wait(lock);
                continue;
            }
            entry.writing = true;
            const Value target = entry.wanted;
            lock.unlock();
            auto done = write(key, target);
            lock.lock();
            entry.writing = false;
            if (done && (!entry.written || entry.durable < target)) {
                entry.durable = target;
                entry.written = true;
            }
            written_.notify_all();
            if (!done) {
                result = std::move(done);
                break;
            }
        }
        if (--entry.callers == 0) entries_.erase(key);
        return result;
    }

private:
    struct Entry {
        Value wanted{};   // the highest value a caller has asked for
        Value durable{};  // the highest value a finished write has stored (when `written`)
        bool written = false;
        bool writing = false;
        std::size_t callers = 0;
    };

    std::mutex mutex_;
    std::condition_variable written_;
    std::map<Key, Entry> entries_;
};

}  // namespace drelm::base
