#include "base/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace drelm::base {

std::string RandomError::to_string() const { return "Randomness unavailable: " + detail; }

namespace {

// Reads the whole buffer from the system's generator.
Result<void, RandomError> read_system_random(std::span<std::uint8_t> out) {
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

// Small draws (ids, serial numbers, tokens, nonces) are served from a block of the system's
// randomness that each thread reads at once, so that one system call covers many of them. Every
// byte is handed out once and wiped as it leaves, so no two draws share bytes and nothing drawn
// stays behind in the block. An order draws some 200 bytes (its ids, tokens and serial number),
// so a block covers about twenty orders.
constexpr std::size_t kBlockSize = 4096;
constexpr std::size_t kLargestBlockDraw = 64;

struct RandomBlock {
    std::array<std::uint8_t, kBlockSize> bytes{};
    std::size_t used = kBlockSize;  // the bytes before `used` are handed out (and wiped)

    ~RandomBlock() { forget(); }
    void forget() noexcept {
        secure_wipe(bytes.data() + used, kBlockSize - used);
        used = kBlockSize;
    }
};

thread_local RandomBlock t_block;

// A forked child must not hand out the bytes its parent will hand out too.
void forget_block_in_child() { t_block.forget(); }
[[maybe_unused]] const bool kForkHandlerRegistered = ::pthread_atfork(nullptr, nullptr, &forget_block_in_child) == 0;

Result<void, RandomError> draw_from_block(std::span<std::uint8_t> out) {
    if (out.empty()) return Ok{};
    RandomBlock& block = t_block;
    if (kBlockSize - block.used < out.size()) {
        block.forget();  // a failed read leaves the block empty, not half refilled
        DRELM_TRY_VOID(read_system_random(block.bytes));
        block.used = 0;
    }
    std::uint8_t* const from = block.bytes.data() + block.used;
    std::memcpy(out.data(), from, out.size());
    secure_wipe(from, out.size());
    block.used += out.size();
    return Ok{};
}

}  // namespace

Result<void, RandomError> fill_random(std::span<std::uint8_t> out) {
    if (out.size() <= kLargestBlockDraw) return draw_from_block(out);
    return read_system_random(out);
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
    // Key seeds come straight from the system, never through a block in ordinary memory.
    SecretBytes out(count);
    DRELM_TRY_VOID(read_system_random(out.span()));
    return out;
}

}  // namespace drelm::base
