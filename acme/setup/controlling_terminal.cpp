/*
 * Sends a text straight to /dev/tty, looping because one write may take only part of it, and
 * closes the descriptor whether the loop finishes or fails.
 */
#include "acme/setup/controlling_terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drelm::acme::setup {

base::Result<void, std::string> write_to_controlling_terminal(std::string_view text) {
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return base::Err("No controlling terminal: " + std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            // A signal arrived before any byte was taken, so the same range is tried again.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return base::Err(std::string(std::strerror(error)));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return base::Ok{};
}

}  // namespace drelm::acme::setup
