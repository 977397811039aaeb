#include "acme/state/serial_counter.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Issuances of all CAs of the process persist one after another.
std::mutex& persist_mutex() {
    static std::mutex mutex;
    return mutex;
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

base::Result<void, StateError> persist_serial_counter(const fs::path& counter_file, std::uint64_t counter) {
    std::lock_guard in_process(persist_mutex());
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

}  // namespace drelm::acme::state
