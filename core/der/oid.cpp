#include "core/der/oid.hpp"

#include <algorithm>
#include <vector>

namespace drelm::core::der {

namespace {

// Arcs may be larger than 64 bits (UUID arcs under 2.25 are 128-bit), so arcs are converted
// through decimal digit strings, least significant digit first.
using Decimal = std::vector<std::uint8_t>;

void decimal_mul_add(Decimal& d, unsigned mul, unsigned add) {
    unsigned carry = add;
    for (auto& digit : d) {
        unsigned v = digit * mul + carry;
        digit = static_cast<std::uint8_t>(v % 10);
        carry = v / 10;
    }
    while (carry != 0) {
        d.push_back(static_cast<std::uint8_t>(carry % 10));
        carry /= 10;
    }
}

// d -= v, for d >= v.
void decimal_sub(Decimal& d, unsigned v) {
    unsigned borrow = v;
    for (std::size_t i = 0; i < d.size() && borrow != 0; ++i) {
        unsigned take = borrow % 10;
        borrow /= 10;
        if (d[i] >= take) {
            d[i] = static_cast<std::uint8_t>(d[i] - take);
        } else {
            d[i] = static_cast<std::uint8_t>(d[i] + 10 - take);
            borrow += 1;
        }
    }
    while (d.size() > 1 && d.back() == 0) d.pop_back();
}

std::string decimal_text(const Decimal& d) {
    if (d.empty()) return "0";
    std::string s;
    for (auto it = d.rbegin(); it != d.rend(); ++it) s.push_back(static_cast<char>('0' + *it));
    return s;
}

// Base-128 groups of a decimal number, most significant first, with continuation bits set.
void append_base128(base::Bytes& out, Decimal d) {
    std::vector<std::uint8_t> groups;
    while (d.size() > 1 || (d.size() == 1 && d[0] != 0)) {
        unsigned rem = 0;
        for (auto it = d.rbegin(); it != d.rend(); ++it) {
            unsigned v = rem * 10 + *it;
            *it = static_cast<std::uint8_t>(v / 128);
            rem = v % 128;
        }
        while (!d.empty() && d.back() == 0) d.pop_back();
        groups.push_back(static_cast<std::uint8_t>(rem));
    }
    if (groups.empty()) groups.push_back(0);
    for (std::size_t i = groups.size(); i-- > 1;) out.push_back(static_cast<std::uint8_t>(groups[i] | 0x80));
    out.push_back(groups[0]);
}

DerError text_error(std::string_view dotted, const char* why) {
    return DerError(DerError::Kind::InvalidValue, std::nullopt,
                    "invalid object identifier \"" + std::string(dotted) + "\": " + why);
}

}  // namespace

base::Result<base::Bytes, DerError> oid_contents_from_text(std::string_view dotted) {
    std::vector<Decimal> arcs;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        while (i < dotted.size() && dotted[i] >= '0' && dotted[i] <= '9') ++i;
        if (i == start) return base::Err(text_error(dotted, "an arc without digits"));
        if (dotted[start] == '0' && i - start > 1) return base::Err(text_error(dotted, "an arc with a leading zero"));
        // No arc of a 39-byte encoding has more than 82 decimal digits.
        if (i - start > 100) return base::Err(text_error(dotted, "longer than 39 bytes encoded"));
        Decimal d;
        for (std::size_t k = i; k-- > start;) d.push_back(static_cast<std::uint8_t>(dotted[k] - '0'));
        while (d.size() > 1 && d.back() == 0) d.pop_back();
        arcs.push_back(std::move(d));
        if (arcs.size() > Oid::max_contents + 1) return base::Err(text_error(dotted, "longer than 39 bytes encoded"));
        if (i == dotted.size()) break;
        if (dotted[i] != '.') return base::Err(text_error(dotted, "a character other than a digit or a dot"));
        ++i;
    }
    if (arcs.size() < 2) return base::Err(text_error(dotted, "fewer than two arcs"));
    auto small = [](const Decimal& d) -> unsigned {  // value when below 100, else 100
        if (d.size() > 2) return 100;
        return d.size() == 2 ? d[1] * 10u + d[0] : d[0];
    };
    unsigned first = small(arcs[0]);
    if (first > 2) return base::Err(text_error(dotted, "the first arc must be 0, 1 or 2"));
    if (first < 2 && small(arcs[1]) >= 40)
        return base::Err(text_error(dotted, "the second arc must be below 40 under the arcs 0 and 1"));

    base::Bytes out;
    Decimal combined = arcs[1];
    decimal_mul_add(combined, 1, first * 40);
    append_base128(out, std::move(combined));
    for (std::size_t k = 2; k < arcs.size(); ++k) append_base128(out, std::move(arcs[k]));
    if (out.size() > Oid::max_contents) return base::Err(text_error(dotted, "longer than 39 bytes encoded"));
    return out;
}

base::Result<std::string, DerError> oid_text_from_contents(base::ByteView contents, std::size_t offset) {
    if (contents.empty() || contents.size() > Oid::max_contents)
        return base::Err(DerError(DerError::Kind::IncorrectLength, offset, "incorrect length for OBJECT IDENTIFIER"));
    std::string text;
    bool first = true;
    std::size_t i = 0;
    while (i < contents.size()) {
        std::size_t arc_start = i;
        if (contents[i] == 0x80)
            return base::Err(DerError(DerError::Kind::MalformedOid, offset + arc_start, "malformed OID"));
        Decimal d;
        while (true) {
            if (i == contents.size())
                return base::Err(DerError(DerError::Kind::MalformedOid, offset + arc_start, "malformed OID"));
            std::uint8_t b = contents[i++];
            decimal_mul_add(d, 128, b & 0x7F);
            if ((b & 0x80) == 0) break;
        }
        while (d.size() > 1 && d.back() == 0) d.pop_back();
        if (first) {
            first = false;
            unsigned v = d.size() > 2 ? 100 : (d.size() == 2 ? d[1] * 10u + d[0] : (d.empty() ? 0u : d[0]));
            if (v < 80) {
                text = std::to_string(v / 40) + "." + std::to_string(v % 40);
            } else {
                decimal_sub(d, 80);
                text = "2." + decimal_text(d);
            }
        } else {
            text += '.';
            text += decimal_text(d);
        }
    }
    return text;
}

base::Result<Oid, DerError> Oid::from_contents(base::ByteView contents, std::size_t offset) {
    // Validation is the same as for text conversion; the text itself is not needed.
    DRELM_TRY(oid_text_from_contents(contents, offset));
    Oid oid;
    for (auto b : contents) oid.push(b);
    return oid;
}

base::Result<Oid, DerError> Oid::from_text(std::string_view dotted) {
    auto contents = DRELM_TRY(oid_contents_from_text(dotted));
    Oid oid;
    for (auto b : contents) oid.push(b);
    return oid;
}

base::Bytes Oid::encoding() const {
    base::Bytes out(std::size_t{2} + size_);
    out[0] = 0x06;
    out[1] = size_;
    std::copy(bytes_.begin(), bytes_.begin() + size_, out.begin() + 2);
    return out;
}

std::string Oid::to_string() const {
    if (size_ == 0) return {};
    auto text = oid_text_from_contents(contents());
    return text ? std::move(text).value() : std::string{};
}

void Oid::literal_error(const char*) {}

}  // namespace drelm::core::der
