/*
 * Keeps the CRL counter in a small text file and moves it forward under a lock. An advance reads
 * the stored number, adds one and replaces the file, all while the lock is held, so two callers
 * cannot read the same number. The lock sits on a file of its own because each write renames a new
 * file over the counter, and a lock on the replaced file would no longer exclude later openers.
 */
#include "acme/state/crl_number.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/file.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

fs::path crl_number_path(const fs::path& state_dir) { return state_dir / "ca" / "crl-number"; }
fs::path crl_number_lock_path(const fs::path& state_dir) { return state_dir / "ca" / "crl-number.lock"; }

std::optional<std::uint64_t> parse_crl_number(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    // std::from_chars takes no plus sign, so one is removed here. "++7" still starts with a plus
    // afterwards and fails the digit check below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "1 2" parses as 1 but stops at the space. A number over 64
    // bits sets the error instead.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

base::Result<std::optional<std::uint64_t>, StateError> read_crl_number(const fs::path& state_dir) {
    const fs::path path = crl_number_path(state_dir);
    struct stat info {};
    // Only a missing path counts as "no number yet". Any other stat failure goes on to the read,
    // whose error is reported, so the counter does not restart at 1.
    if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::optional<std::uint64_t>();
    auto text = base::read_file(path);
    if (!text) {
        return base::Err(
            StateError::io(fmt::format("Failed to read CRL number file {}: {}", path.native(), text.error().detail)));
    }
    const auto number = parse_crl_number(*text);
    if (!number) {
        return base::Err(StateError::damaged(
            fmt::format("CRL number file {} is damaged: it does not hold a decimal number", path.native())));
    }
    return std::optional<std::uint64_t>(*number);
}

CrlNumberLock::~CrlNumberLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// The source is left with -1, so its destructor does not close the descriptor and release the lock
// the new object now holds.
CrlNumberLock::CrlNumberLock(CrlNumberLock&& other) noexcept
    : state_dir_(std::move(other.state_dir_)), fd_(std::exchange(other.fd_, -1)) {}

base::Result<CrlNumberLock, StateError> CrlNumberLock::acquire(const fs::path& state_dir) {
    const fs::path path = crl_number_path(state_dir);
    if (auto made = base::create_private_directories(path.parent_path()); !made) {
        return base::Err(StateError::io(
            fmt::format("Failed to write CRL number file {}: {}", path.native(), made.error().detail)));
    }
    const fs::path lock_path = crl_number_lock_path(state_dir);
    const auto failed = [&lock_path](int error) {
        return StateError::io(fmt::format("Failed to lock CRL number file {}: {}", lock_path.native(), std::strerror(error)));
    };
    // Each call opens the file anew. flock belongs to the open file, so this shuts out other
    // threads of the same process too, and a second acquire by the holder would wait for itself.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return base::Err(failed(errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved first, as close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return base::Err(failed(error));
    }
    return CrlNumberLock(state_dir, fd);
}

base::Result<std::uint64_t, StateError> CrlNumberLock::advance() {
    const fs::path path = crl_number_path(state_dir_);
    const std::optional<std::uint64_t> last = DRELM_TRY(read_crl_number(state_dir_));
    // An empty optional never equals a number, so a missing file passes. Without this check the
    // addition would wrap round to 0.
    if (last == std::numeric_limits<std::uint64_t>::max())
        return base::Err(StateError::internal(fmt::format("CRL number file {} holds the largest CRL number", path.native())));
    const std::uint64_t next = last.value_or(0) + 1;
    const std::string digits = std::to_string(next);
    if (auto written = base::write_file_atomically(path, base::as_bytes(digits)); !written) {
        return base::Err(StateError::io(
            fmt::format("Failed to write CRL number file {}: {}", path.native(), written.error().detail)));
    }
    return next;
}

base::Result<std::uint64_t, StateError> advance_crl_number(const fs::path& state_dir) {
    CrlNumberLock lock = DRELM_TRY(CrlNumberLock::acquire(state_dir));
    return lock.advance();
}

}  // namespace drelm::acme::state
