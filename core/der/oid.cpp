/*
 * Converts object identifiers between dotted text and DER contents bytes. Text goes through
 * parse_text, which checks one arc after another and appends base-128 groups to a fixed buffer;
 * Oid::from_text and oid_contents_from_text differ only in what they copy that buffer into. The
 * other way, oid_text_from_contents checks and decodes in one pass, while Oid::from_contents
 * applies the same rules without building text. When parsing, arcs of up to 18 digits use 64-bit
 * arithmetic and longer ones digit vectors.
 */
#include "core/der/oid.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace drelm::core::der {

namespace {

// Arcs may be larger than 64 bits (UUID arcs under 2.25 are 128-bit), so arcs are converted
// through decimal digit strings, least significant digit first.
using Decimal = std::vector<std::uint8_t>;

// d = d * mul + add in place, from the least significant digit up; what is left in carry becomes
// new digits. An empty d with add 0 stays empty, so readers of a Decimal must take empty as zero.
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
    // borrow is what is still to be taken from this digit and those above. For 128 - 80 the digits
    // 8, 2, 1 become 8, then 2 + 10 - 8 = 4 with borrow 1, then 0, which is trimmed to leave 48.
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

// The contents bytes of an identifier being parsed from text, kept in place: the first 39 are
// stored, further ones only counted (the text is then refused as too long once it is read).
class ContentsBuffer {
public:
    void push_back(std::uint8_t b) {
        if (size_ < bytes_.size()) bytes_[size_] = b;
        ++size_;
    }
    // May exceed the 39 bytes stored, so it has to be compared with max_contents before view(),
    // which is cut at 39, can be taken as complete.
    std::size_t size() const { return size_; }
    base::ByteView view() const { return base::ByteView(bytes_).first(std::min(size_, bytes_.size())); }

private:
    std::array<std::uint8_t, Oid::max_contents> bytes_{};
    std::size_t size_ = 0;
};

// Base-128 groups of a decimal number, most significant first, with continuation bits set.
void append_base128(ContentsBuffer& out, std::uint64_t v) {
    // Ten groups of seven bits have room for any 64-bit value. 113549 is split into 0D, 77, 06 and
    // goes out reversed as 86 F7 0D.
    std::uint8_t groups[10];
    int n = 0;
    do {
        groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

// The value of a decimal number of at most 19 digits (always below 2^64).
std::uint64_t small_value(const Decimal& d) {
    std::uint64_t v = 0;
    for (auto it = d.rbegin(); it != d.rend(); ++it) v = v * 10 + *it;
    return v;
}

// For numbers too long for 64 bits: each pass divides all of d by 128, and the remainder is the
// next group, least significant first. The division uses d up, hence the parameter by value.
void append_base128(ContentsBuffer& out, Decimal d) {
    if (d.size() <= 19) return append_base128(out, small_value(d));
    std::vector<std::uint8_t> groups;
    while (d.size() > 1 || (d.size() == 1 && d[0] != 0)) {
        unsigned rem = 0;
        for (auto it = d.rbegin(); it != d.rend(); ++it) {
            // rem is below 128, so v is at most 1279 and v / 128 is always a single digit.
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

// Each turn reads a run of digits, then ends or steps over one dot. A trailing dot therefore leads
// to an empty run, refused as an arc without digits. Text that is wrong in several ways gets the
// error met first.
base::Result<ContentsBuffer, DerError> parse_text(std::string_view dotted) {
    ContentsBuffer out;
    // Arcs finished so far. The first two share one number, so 40 arcs can fit in 39 bytes; the
    // 41st is met with count at 40 and refused.
    std::size_t count = 0;
    unsigned first = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        while (i < dotted.size() && dotted[i] >= '0' && dotted[i] <= '9') ++i;
        std::string_view digits = dotted.substr(start, i - start);
        if (digits.empty()) return base::Err(text_error(dotted, "an arc without digits"));
        if (digits[0] == '0' && digits.size() > 1) return base::Err(text_error(dotted, "an arc with a leading zero"));
        // No arc of a 39-byte encoding has more than 82 decimal digits.
        if (digits.size() > 100 || count > Oid::max_contents)
            return base::Err(text_error(dotted, "longer than 39 bytes encoded"));
        if (count == 0) {
            if (digits.size() > 1 || digits[0] > '2')
                return base::Err(text_error(dotted, "the first arc must be 0, 1 or 2"));
            // Nothing is written for this arc alone; it goes out with the second one.
            first = static_cast<unsigned>(digits[0] - '0');
        } else {
            if (count == 1 && first < 2 && (digits.size() > 2 || (digits.size() == 2 && digits[0] >= '4')))
                return base::Err(text_error(dotted, "the second arc must be below 40 under the arcs 0 and 1"));
            if (digits.size() <= 18) {  // fits 64 bits with room for the first arcs' 80
                std::uint64_t v = 0;
                for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
                // 1.2 becomes 42, the byte 2A; 2.999 becomes 1079, the bytes 88 37.
                append_base128(out, count == 1 ? v + first * 40 : v);
            } else {
                Decimal d;
                // Text has its most significant digit first and Decimal has it last, so the digits
                // are copied back to front.
                for (std::size_t k = digits.size(); k-- > 0;) d.push_back(static_cast<std::uint8_t>(digits[k] - '0'));
                if (count == 1) decimal_mul_add(d, 1, first * 40);  // the first two arcs share one number
                append_base128(out, std::move(d));
            }
        }
        ++count;
        if (i == dotted.size()) break;
        if (dotted[i] != '.') return base::Err(text_error(dotted, "a character other than a digit or a dot"));
        ++i;
    }
    if (count < 2) return base::Err(text_error(dotted, "fewer than two arcs"));
    if (out.size() > Oid::max_contents) return base::Err(text_error(dotted, "longer than 39 bytes encoded"));
    return out;
}

}  // namespace

base::Result<base::Bytes, DerError> oid_contents_from_text(std::string_view dotted) {
    const auto contents = DRELM_TRY(parse_text(dotted));
    return base::Bytes(contents.view().begin(), contents.view().end());
}

base::Result<std::string, DerError> oid_text_from_contents(base::ByteView contents, std::size_t offset) {
    if (contents.empty() || contents.size() > Oid::max_contents)
        return base::Err(DerError(DerError::Kind::IncorrectLength, offset, "incorrect length for OBJECT IDENTIFIER"));
    std::string text;
    bool first = true;
    std::size_t i = 0;
    while (i < contents.size()) {
        // Kept for the errors: an arc cut off by the end is reported at its first byte, not where
        // the bytes ran out.
        std::size_t arc_start = i;
        // A leading 0x80 adds only zero bits, so accepting it would give one arc several
        // encodings.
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
            // Only the range matters here. Three or more digits mean at least 100, so 100 stands
            // in for them and d keeps the real value.
            unsigned v = d.size() > 2 ? 100 : (d.size() == 2 ? d[1] * 10u + d[0] : (d.empty() ? 0u : d[0]));
            // Below 80 the quotient by 40 is the first arc: 42 gives 1.2. From 80 on the first arc
            // can only be 2, since just its second arc may reach 40 or more.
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
    if (contents.empty() || contents.size() > max_contents)
        return base::Err(DerError(DerError::Kind::IncorrectLength, offset, "incorrect length for OBJECT IDENTIFIER"));
    // Each arc: no leading 0x80 byte, and the last byte of the contents ends an arc.
    bool arc_start = true;
    std::size_t start = 0;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        if (arc_start) start = i;
        if (arc_start && contents[i] == 0x80)
            return base::Err(DerError(DerError::Kind::MalformedOid, offset + i, "malformed OID"));
        // A clear top bit ends an arc. If this is still false after the loop, the last arc is
        // unfinished: 2A 86 fails at index 1.
        arc_start = (contents[i] & 0x80) == 0;
    }
    if (!arc_start) return base::Err(DerError(DerError::Kind::MalformedOid, offset + start, "malformed OID"));
    Oid oid;
    // push does not check the capacity; the length test at the top keeps this loop within bytes_.
    for (auto b : contents) oid.push(b);
    return oid;
}

base::Result<Oid, DerError> Oid::from_text(std::string_view dotted) {
    const auto contents = DRELM_TRY(parse_text(dotted));
    Oid oid;
    for (auto b : contents.view()) oid.push(b);
    return oid;
}

base::Bytes Oid::encoding() const {
    base::Bytes out(std::size_t{2} + size_);
    out[0] = 0x06;
    // At most 39, so the one-byte short form of the length is enough.
    out[1] = size_;
    std::copy(bytes_.begin(), bytes_.begin() + size_, out.begin() + 2);
    return out;
}

std::string Oid::to_string() const {
    // A default-constructed Oid has no arcs and gives empty text, where the decoder would report
    // an incorrect length.
    if (size_ == 0) return {};
    auto text = oid_text_from_contents(contents());
    return text ? std::move(text).value() : std::string{};
}

// Needs no body: literal() is evaluated at compile time, and a call to a function that is not
// constexpr ends that evaluation.
void Oid::literal_error(const char*) {}

}  // namespace drelm::core::der
