#pragma once
// Randomness from the operating system's generator (getrandom), for keys, serial numbers, nonces
// and salts. Nothing here is seeded or kept in the process.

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

}  // namespace drelm::base
