#include "acme/state/serial_counter.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/json_file.hpp"
#include "base/log.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "drelm_acme::server::issuance";

// Holds an exclusive advisory lock on a directory for as long as it lives. The counter file
// itself cannot carry the lock: each write replaces it with a new file.
class DirectoryLock {
public:
    explicit DirectoryLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~DirectoryLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int fd_;
};

// Issuances running side by side share their writes. While one thread writes a counter file,
// the others that want it written wait; the next write carries the highest counter asked for in
// the meantime. A burst of issuances therefore costs a few flushed writes rather than one each, and
// still no caller returns before a value at least as large as its own is on disk. An entry lives
// only while some caller waits for its file, so a file changed between bursts is read afresh.
struct PendingCounter {
    std::uint64_t wanted = 0;   // the highest counter a caller has asked for
    std::uint64_t durable = 0;  // the highest counter a finished write has left on disk
    bool writing = false;
    std::size_t callers = 0;
};

struct PendingCounters {
    std::mutex mutex;
    std::condition_variable written;
    std::map<fs::path, PendingCounter> files;
};

PendingCounters& pending_counters() {
    static PendingCounters pending;
    return pending;
}

}  // namespace

std::optional<std::uint64_t> serial_counter_of(const nlohmann::json& document) {
    if (!document.is_object()) return std::nullopt;
    const auto it = document.find("serial_counter");
    if (it == document.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

namespace {

// One write of the counter file, serialised between processes by the directory lock.
base::Result<void, StateError> write_counter(const fs::path& counter_file, std::uint64_t counter) {
    struct stat info {};
    if (::stat(counter_file.c_str(), &info) != 0) return base::Err(StateError::not_found("No config.json found"));
    DirectoryLock between_processes(counter_file.parent_path());

    auto text = base::read_file(counter_file);
    if (!text) return base::Err(StateError::from_file(text.error()));
    // Strictly: of a member named twice, which one holds the counter would be the parser's choice.
    auto parsed = base::parse_json_strict(*text);
    if (!parsed) return base::Err(StateError::from_file(parsed.error()));
    nlohmann::json document = std::move(parsed).value();
    if (!document.is_object()) return base::Err(StateError::config("config.json is not a JSON object"));

    if (const auto stored = serial_counter_of(document); stored && *stored > counter) {
        base::log::info(kTarget, "Serial counter not persisted: the file holds a larger one",
                        {{"counter", counter}, {"path", counter_file}, {"stored", *stored}});
        return base::Ok{};
    }
    document["serial_counter"] = counter;

    base::WriteOptions options;
    if (::stat(counter_file.c_str(), &info) == 0) options.mode = info.st_mode & 07777;
    if (auto written = base::write_json_file(counter_file, document, options); !written)
        return base::Err(StateError::from_file(written.error()));
    base::log::info(kTarget, fmt::format("Persisted serial counter {} to {}", counter, counter_file.native()));
    return base::Ok{};
}

}  // namespace

base::Result<void, StateError> persist_serial_counter(const fs::path& counter_file, std::uint64_t counter) {
    PendingCounters& pending = pending_counters();
    std::unique_lock lock(pending.mutex);
    PendingCounter& entry = pending.files[counter_file];
    entry.wanted = std::max(entry.wanted, counter);
    ++entry.callers;
    base::Result<void, StateError> result = base::Ok{};
    for (;;) {
        if (entry.durable >= counter) break;
        if (entry.writing) {
            pending.written.wait(lock);
            continue;
        }
        entry.writing = true;
        const std::uint64_t target = entry.wanted;
        lock.unlock();
        auto written = write_counter(counter_file, target);
        lock.lock();
        entry.writing = false;
        if (written) entry.durable = std::max(entry.durable, target);
        pending.written.notify_all();
        if (!written) {
            // The waiters whose counters this write carried try again themselves.
            result = std::move(written);
            break;
        }
    }
    if (--entry.callers == 0) pending.files.erase(counter_file);
    return result;
}

}  // namespace drelm::acme::state
