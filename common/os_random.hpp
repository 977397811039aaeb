#pragma once
// Randomness for salts and nonces where there is no useful way on without it: a failure of the
// operating system's generator ends the process with "Error: " and the system's message.

#include <cstdint>
#include <span>

namespace drelm::common {

void fill_os_random_or_exit(std::span<std::uint8_t> out);

}  // namespace drelm::common
