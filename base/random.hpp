#pragma once
// Randomness from the operating system's generator (getrandom), for keys, serial numbers, ids,
// nonces and salts: the one source of random bytes outside OpenSSL's own key generation and
// signing. Nothing here is seeded. Small draws are served from a block each thread reads from the
// generator at once: every byte of it is handed out once and wiped as it goes, and a forked child
// starts without its parent's block. Key seeds (`random_secret`) never pass through a block.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace drelm::base {

struct RandomError {
    std::string detail;

    // "Randomness unavailable: " followed by the detail.
    std::string to_string() const;
};

// Fills the whole buffer, or fails without having given out partial randomness as a success.
Result<void, RandomError> fill_random(std::span<std::uint8_t> out);
Result<Bytes, RandomError> random_bytes(std::size_t count);
// For key seeds and other secrets: the buffer is wiped when released.
Result<SecretBytes, RandomError> random_secret(std::size_t count);

// `fill_random` where there is no useful way on without randomness (ids, serial numbers, salts,
// nonces): a failure ends the process at once with "Error: " and the system's message on
// standard error and exit status 1.
void fill_random_or_exit(std::span<std::uint8_t> out);

}  // namespace drelm::base
