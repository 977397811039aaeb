/*
 * Makes a random UUID by filling 16 bytes, overwriting six of their bits and cutting the
 * hexadecimal text into groups.
 */
#include "acme/state/uuid_v4.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/random.hpp"

namespace drelm::acme::state {

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = base::fill_random(bytes); !filled) {
        std::fprintf(stderr, "Error: %s\n", filled.error().to_string().c_str());
        std::exit(1);
    }
    // The masks keep the other random bits: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes
    // 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = base::hex_encode(bytes);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

}  // namespace drelm::acme::state
