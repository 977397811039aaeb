#pragma once
// Object identifiers: a compact value holding the DER contents (at most 39 bytes, the limit the
// decoder enforces), conversion from and to dotted text with validation, and compile-time
// literals for the tables of well-known identifiers:
//   using namespace drelm::core::der::literals;
//   constexpr Oid common_name = "2.5.4.3"_oid;

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/der/error.hpp"

namespace drelm::core::der {

class Oid {
public:
    static constexpr std::size_t max_contents = 39;

    constexpr Oid() = default;

    // From dotted text ("1.2.840.113549.1.1.11"): at least two arcs of decimal digits without
    // leading zeros, first arc 0, 1 or 2, second arc below 40 under arcs 0 and 1, arcs of any
    // size as long as the encoding fits in 39 bytes.
    static base::Result<Oid, DerError> from_text(std::string_view dotted);

    // From the contents of an OBJECT IDENTIFIER element, validated as DER: 1 to 39 bytes, no arc
    // starting with 0x80, the last byte ending an arc. `offset` is where the contents start in
    // the outermost input, for the error position.
    static base::Result<Oid, DerError> from_contents(base::ByteView contents, std::size_t offset = 0);

    // Compile-time form of from_text for arcs that fit 64 bits; bad text does not compile.
    static consteval Oid literal(std::string_view dotted);

    // The contents bytes (without tag and length).
    constexpr base::ByteView contents() const { return {bytes_.data(), size_}; }
    // The whole element: 06, length, contents.
    base::Bytes encoding() const;
    // Dotted decimal text.
    std::string to_string() const;

    constexpr bool empty() const { return size_ == 0; }

    constexpr bool operator==(const Oid& other) const {
        return size_ == other.size_ && std::equal(bytes_.begin(), bytes_.begin() + size_, other.bytes_.begin());
    }
    // Orders by contents bytes (a stable order for tables; not numeric order of the arcs).
    constexpr std::strong_ordering operator<=>(const Oid& other) const {
        return std::lexicographical_compare_three_way(bytes_.begin(), bytes_.begin() + size_, other.bytes_.begin(),
                                                      other.bytes_.begin() + other.size_);
    }

private:
    std::array<std::uint8_t, max_contents> bytes_{};
    std::uint8_t size_ = 0;

    constexpr void push(std::uint8_t b) { bytes_[size_++] = b; }
    constexpr void push_arc(std::uint64_t arc);
    static void literal_error(const char*);  // not constexpr: reaching it stops compilation
};

// Dotted text to contents bytes, and back; the same rules as Oid.
base::Result<base::Bytes, DerError> oid_contents_from_text(std::string_view dotted);
base::Result<std::string, DerError> oid_text_from_contents(base::ByteView contents, std::size_t offset = 0);

inline namespace literals {
consteval Oid operator""_oid(const char* text, std::size_t size) { return Oid::literal({text, size}); }
}  // namespace literals

// ---- implementation of the compile-time parts ----

constexpr void Oid::push_arc(std::uint64_t arc) {
    std::uint8_t groups[10];
    int n = 0;
    do {
        groups[n++] = static_cast<std::uint8_t>(arc & 0x7F);
        arc >>= 7;
    } while (arc != 0);
    if (size_ + n > static_cast<int>(max_contents)) literal_error("object identifier longer than 39 bytes");
    while (n > 1) push(static_cast<std::uint8_t>(groups[--n] | 0x80));
    push(groups[0]);
}

consteval Oid Oid::literal(std::string_view dotted) {
    Oid oid;
    std::uint64_t arcs[max_contents + 1] = {};
    std::size_t count = 0;
    std::size_t i = 0;
    while (true) {
        if (i >= dotted.size() || dotted[i] < '0' || dotted[i] > '9') literal_error("arc without digits");
        if (dotted[i] == '0' && i + 1 < dotted.size() && dotted[i + 1] != '.') literal_error("leading zero");
        std::uint64_t v = 0;
        while (i < dotted.size() && dotted[i] != '.') {
            if (dotted[i] < '0' || dotted[i] > '9') literal_error("not a digit");
            auto digit = static_cast<std::uint64_t>(dotted[i] - '0');
            if (v > UINT64_MAX / 10 || (v == UINT64_MAX / 10 && digit > UINT64_MAX % 10))
                literal_error("arc too large for a literal");
            v = v * 10 + digit;
            ++i;
        }
        if (count > max_contents) literal_error("too many arcs");
        arcs[count++] = v;
        if (i == dotted.size()) break;
        ++i;  // the dot
    }
    if (count < 2) literal_error("fewer than two arcs");
    if (arcs[0] > 2) literal_error("first arc above 2");
    if (arcs[0] < 2 && arcs[1] >= 40) literal_error("second arc 40 or above");
    if (arcs[1] > UINT64_MAX - 80) literal_error("arc too large for a literal");
    oid.push_arc(arcs[0] * 40 + arcs[1]);
    for (std::size_t k = 2; k < count; ++k) oid.push_arc(arcs[k]);
    return oid;
}

}  // namespace drelm::core::der

template <>
struct std::hash<drelm::core::der::Oid> {
    std::size_t operator()(const drelm::core::der::Oid& oid) const noexcept {
        auto c = oid.contents();
        return std::hash<std::string_view>{}(drelm::base::as_text(c));
    }
};
