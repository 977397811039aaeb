#include "acme/state/serial_counter.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "base/json_file.hpp"
#include "base/log.hpp"
#include "base/rising_value_writes.hpp"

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
    // Issuances running side by side share their writes: a burst costs a few flushed writes
    // rather than one each, and no caller returns before a value at least its own is on disk.
    static base::RisingValueWrites<fs::path, std::uint64_t> writes;
    return writes.write(counter_file, counter, write_counter);
}

}  // namespace drelm::acme::state
