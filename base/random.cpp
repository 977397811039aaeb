#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace drelm::base {

std::string RandomError::to_string() const { return "Randomness unavailable: " + detail; }

Result<void, RandomError> fill_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Large requests may come back short, and any request can be interrupted by a signal.
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            secure_wipe(out.data(), filled);
            return Err(RandomError{fmt::format("getrandom: {}", std::strerror(error))});
        }
        filled += static_cast<std::size_t>(n);
    }
    return Ok{};
}

void fill_random_or_exit(std::span<std::uint8_t> out) {
    auto filled = fill_random(out);
    if (filled) return;
    std::fprintf(stderr, "Error: %s\n", filled.error().detail.c_str());
    std::fflush(stderr);
    // Other threads may still be running: no exit handlers, no destructors of globals.
    std::_Exit(EXIT_FAILURE);
}

Result<Bytes, RandomError> random_bytes(std::size_t count) {
    Bytes out(count);
    DRELM_TRY_VOID(fill_random(out));
    return out;
}

Result<SecretBytes, RandomError> random_secret(std::size_t count) {
    SecretBytes out(count);
    DRELM_TRY_VOID(fill_random(out.span()));
    return out;
}

}  // namespace drelm::base
