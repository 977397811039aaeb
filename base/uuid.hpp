#pragma once
// UUIDs: the random (version 4) ids of orders and accounts, and the values of the database's
// uuid columns. Read in the 32-digit simple form, the hyphenated 8-4-4-4-12 form, the braced form
// and the "urn:uuid:" form, in either letter case; written always as lower-case hyphenated text
// of 36 characters.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace drelm::base {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // 16 bytes of the operating system's random source with the RFC 4122 version (4) and
    // variant bits set. The process stops with "Error: ..." when the random source fails
    // (`fill_random_or_exit`): an id must never repeat.
    static Uuid new_v4();
    // The same made of 16 bytes the caller took from that source itself (one read for several
    // ids): the version and variant bits are set over them.
    static Uuid v4_from_random(std::span<const std::uint8_t, 16> random);
    // The parser's message describes what is wrong with the text.
    static Result<Uuid, std::string> parse(std::string_view text);
    std::string to_string() const;

    bool operator==(const Uuid&) const = default;
};

}  // namespace drelm::base
