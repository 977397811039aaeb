#include "acme/state/lockbox_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "acme/state/testing/state_seams.hpp"
#include "base/json_file.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "core/cert/subject_name.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "drelm_acme::lockbox_utils";
constexpr std::string_view kPrompt = "Enter lockbox passphrase: ";

StateError errno_error(int error) { return StateError::io(std::strerror(error)); }

bool is_utf8(std::string_view text) { return core::cert::utf8_length(text).has_value(); }

// Takes a variable out of the environment: its value, when usable (set, not empty, valid UTF-8),
// with the bytes in the environment overwritten where they lie and the variable removed, so that
// no child process inherits it and the process's environment block no longer shows it.
std::optional<base::SecretString> take_variable(const char* name) {
    char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::optional<base::SecretString> usable;
    if (*value != '\0' && is_utf8(value)) usable.emplace(value);
    base::secure_wipe(value, std::strlen(value));
    ::unsetenv(name);
    return usable;
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Turns echo off on a terminal for as long as it lives.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) {
            error_ = errno;
            return;
        }
        termios quiet = saved_;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) error_ = errno;
    }
    ~EchoOff() {
        if (error_ == 0) ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    int error() const { return error_; }

private:
    int fd_;
    termios saved_{};
    int error_ = 0;
};

// One line from the terminal, without its line end, kept in wiping storage.
base::Result<base::SecretBytes, int> read_line(int fd) {
    base::SecretBytes line;
    while (true) {
        std::uint8_t byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Err(errno);
        }
        if (n == 0) {
            if (line.empty()) return base::Err(EIO);  // the terminal went away
            return line;
        }
        if (byte == '\n') return line;
        line.append(base::ByteView(&byte, 1));
    }
}

bool colour_output() {
    return base::log::colour_wanted(::isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"),
                                    std::getenv("CLICOLOR_FORCE"));
}

// Overwrites the file's bytes with zeros where they lie, flushes them to the disk, then deletes
// the file. It is not truncated first: that would free the blocks holding the key, with the key
// still in them, and the zeros would go into new blocks.
base::Result<void, int> destroy_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return base::Err(errno);
    const auto fail = [fd](int error) {
        ::close(fd);
        return base::Err(error);
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(errno);
    const std::vector<char> zeros(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), 1 << 16), '\0');
    const auto size = static_cast<std::size_t>(info.st_size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, zeros.data(), std::min(zeros.size(), size - done), static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) return base::Err(errno);
    if (::unlink(path.c_str()) != 0) return base::Err(errno);
    return base::Ok{};
}

}  // namespace

std::optional<base::SecretString> passphrase_from_environment(std::string_view log_target) {
    // Both are taken, whichever is used, so that neither stays behind for a child process.
    auto current = take_variable("DRELM_LOCKBOX_PASSPHRASE");
    auto older = take_variable("DRELM_KEYSTORE_PASSPHRASE");
    if (current) return current;
    if (older) {
        base::log::info(log_target,
                        "Using deprecated DRELM_KEYSTORE_PASSPHRASE — please migrate to DRELM_LOCKBOX_PASSPHRASE");
        return older;
    }
    return std::nullopt;
}

base::Result<base::SecretString, StateError> prompt_lockbox_passphrase(int input, int output) {
    if (::isatty(output) != 1) return base::Err(StateError::lockbox_locked("not a terminal"));
    while (true) {
        base::Result<base::SecretBytes, int> line = base::Err(0);
        {
            // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
            EchoOff quiet(input);
            if (quiet.error() != 0) return base::Err(errno_error(quiet.error()));
            write_all(output, kPrompt);
            line = read_line(input);
        }
        if (!line) {
            write_all(output, "\n");
            return base::Err(errno_error(line.error()));
        }
        if (!line->empty() && (*line)[line->size() - 1] == '\r') line->resize(line->size() - 1);
        if (line->empty()) {
            write_all(output, "\n");
            continue;
        }
        write_all(output, "[hidden]\n");
        return base::SecretString(base::as_text(line->view()));
    }
}

base::Result<base::SecretString, StateError> get_lockbox_passphrase() {
    if (auto from_environment = passphrase_from_environment(kTarget)) return std::move(*from_environment);
    if (::isatty(STDIN_FILENO) == 1) return prompt_lockbox_passphrase(STDIN_FILENO, STDERR_FILENO);
    return base::Err(StateError::lockbox_locked(
        "No TTY available and DRELM_LOCKBOX_PASSPHRASE environment variable not set. Set the environment variable or "
        "run interactively."));
}

base::Result<common::Lockbox, StateError> open_lockbox(const fs::path& state_dir, std::string_view passphrase) {
    const fs::path path = state_dir / "keystore.db";
    auto lockbox = common::Lockbox::open(path, passphrase);
    if (!lockbox) {
        const common::LockboxError& cause = lockbox.error();
        return base::Err(StateError::from_lockbox(cause, fmt::format("Failed to open lockbox: {}", cause.to_string())));
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && ::chmod(path.c_str(), base::kSensitiveFileMode) != 0)
        return base::Err(errno_error(errno));  // the lockbox closes on the way out
    return std::move(lockbox).value();
}

base::Result<base::SecretString, StateError> load_key_from_lockbox(common::Lockbox& lockbox, std::string_view name) {
    auto value = lockbox.get_key(name);
    if (!value) {
        const common::LockboxError& cause = value.error();
        return base::Err(StateError::from_lockbox(
            cause, fmt::format("Failed to load key '{}' from lockbox: {}", name, cause.to_string())));
    }
    const std::string_view text = base::as_text(value->view());
    if (!is_utf8(text)) return base::Err(StateError::damaged(fmt::format("Key '{}' is not valid UTF-8", name)));
    return base::SecretString(text);
}

base::Result<void, StateError> destroy_plaintext_key_file(const fs::path& path) {
    if (auto destroyed = destroy_file(path); !destroyed) return base::Err(errno_error(destroyed.error()));
    return base::Ok{};
}

base::Result<std::size_t, StateError> migrate_plaintext_keys(const fs::path& state_dir, common::Lockbox& lockbox) {
    std::size_t migrated = 0;
    for (const PlaintextKeyFile& candidate : kPlaintextKeyFiles) {
        const fs::path path = state_dir / candidate.path;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;

        auto stored = lockbox.contains(candidate.key_name);
        if (!stored) {
            base::log::warn(kTarget, "Plaintext key file kept: cannot check the lockbox for its key",
                            {{"path", path}, {"key", candidate.key_name}, {"error", stored.error().to_string()}});
            continue;
        }

        auto read = base::read_secret_file(path);
        if (!read) return base::Err(StateError::io(read.error().detail));
        const base::SecretBytes plaintext = std::move(read).value();

        if (*stored) {
            // The file is a leftover: destroy it when the lockbox holds the same key, keep it
            // (and say so) when the lockbox holds another one.
            auto held = lockbox.get_key(candidate.key_name);
            if (!held) {
                base::log::warn(kTarget, "Plaintext key file kept: cannot read its key from the lockbox",
                                {{"path", path}, {"key", candidate.key_name}, {"error", held.error().to_string()}});
                continue;
            }
            if (!base::constant_time_equal(held->view(), plaintext.view())) {
                base::log::warn(kTarget, "Plaintext key file kept: the lockbox holds a different key",
                                {{"path", path}, {"key", candidate.key_name}});
                continue;
            }
            if (auto destroyed = destroy_file(path); !destroyed) return base::Err(errno_error(destroyed.error()));
            base::log::info(kTarget, "Removed plaintext key file: the lockbox already holds its key",
                            {{"path", path}, {"key", candidate.key_name}});
            continue;
        }

        if (auto saved = lockbox.store_key(candidate.key_name, plaintext.view(), std::nullopt, candidate.description);
            !saved) {
            const common::LockboxError& cause = saved.error();
            // Sealing fails only for want of randomness or a cipher, not for anything stored.
            if (cause.kind() == common::LockboxError::Kind::Encryption)
                return base::Err(StateError::internal(cause.to_string()));
            return base::Err(StateError::from_lockbox(cause, cause.to_string()));
        }
        if (auto destroyed = destroy_file(path); !destroyed) return base::Err(errno_error(destroyed.error()));

        const std::string tick = colour_output() ? "\x1b[32m✓\x1b[0m" : "✓";
        std::fputs(fmt::format("    {} Migrated {} to lockbox\n", tick, candidate.description).c_str(), stdout);
        std::fflush(stdout);
        ++migrated;
    }
    return migrated;
}

}  // namespace drelm::acme::state
