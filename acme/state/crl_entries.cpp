/*
 * Builds the entries in one pass over the revocation map: serial text becomes bytes, the time is
 * carried over and the stored reason is narrowed to one a base CRL can carry. A serial that does
 * not parse costs only its own entry, so one bad record never stops the rest. Nothing is kept
 * between calls.
 */
#include "acme/state/crl_entries.hpp"

#include "base/log.hpp"

namespace drelm::acme::state {
namespace {

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

std::optional<base::Bytes> serial_bytes_from_hex(std::string_view serial) {
    if (serial.empty()) return std::nullopt;
    base::Bytes bytes;
    bytes.reserve(serial.size() / 2 + 1);
    // An odd count: the first digit stands alone as the top byte.
    std::size_t i = 0;
    if (serial.size() % 2 == 1) {
        const auto digit = hex_digit(serial[0]);
        if (!digit) return std::nullopt;
        bytes.push_back(*digit);
        i = 1;
    }
    // An even number of digits is left here, so serial[i + 1] stays in range. For "ABC" the lone A
    // has given 0x0A and this loop joins B and C into 0xBC.
    for (; i < serial.size(); i += 2) {
        const auto high = hex_digit(serial[i]);
        const auto low = hex_digit(serial[i + 1]);
        if (!high || !low) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
    }
    return bytes;
}

std::uint8_t crl_reason_for(std::uint8_t stored) {
    if (stored <= 6 || stored == 9 || stored == 10) return stored;
    return 0;
}

std::vector<core::crl::CrlEntry> crl_entries_from_revocations(const RevocationMap& revocations,
                                                              std::string_view log_target) {
    std::vector<core::crl::CrlEntry> entries;
    // An upper bound: skipped revocations leave the result shorter than the map.
    entries.reserve(revocations.size());
    for (const auto& [key, revoked] : revocations) {
        auto serial = serial_bytes_from_hex(revoked.serial);
        if (!serial) {
            base::log::warn(log_target, "Revocation left out of the CRL: its serial is not hexadecimal",
                            {{"serial", revoked.serial}});
            continue;
        }
        core::crl::CrlEntry entry;
        entry.serial = std::move(*serial);
        entry.revocation_date = revoked.revoked_at;
        entry.reason = crl_reason_for(revoked.reason);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace drelm::acme::state
