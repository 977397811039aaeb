#pragma once
// UUIDs as the database stores them (the uuid type) and as callers hand them over: the 32-digit
// simple form, the hyphenated 8-4-4-4-12 form, the braced form and the "urn:uuid:" form, in
// either letter case. Written back always as lower-case hyphenated text of 36 characters.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace drelm::db {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // The parser's message describes what is wrong with the text.
    static base::Result<Uuid, std::string> parse(std::string_view text);
    std::string to_string() const;

    bool operator==(const Uuid&) const = default;
};

}  // namespace drelm::db
