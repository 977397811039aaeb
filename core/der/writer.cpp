/*
 * Builds DER by appending to one byte buffer: a constructed element opens with a one-byte length
 * placeholder that is patched, and widened if necessary, when the element closes. Primitive
 * writers prepare their contents and pass through put_header, which refuses to write once an error
 * is kept. The first error sticks and turns every later write into a no-op, so callers can chain
 * calls and look at the outcome once, in finish(). Marks are offsets into the buffer, not
 * pointers, so they survive its growth, but elements must be closed innermost first.
 */
#include "core/der/writer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "base/utf8.hpp"
#include "core/der/charset.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::der {

namespace {

DerError invalid(std::string text) { return DerError(DerError::Kind::InvalidValue, std::nullopt, std::move(text)); }

// The primitives below build their contents in these small fixed buffers, not on the heap: a
// CRL writes several of them for each of its entries.

// Big-endian bytes of a value, without leading zeros; none for zero.
struct BigEndian {
    std::array<std::uint8_t, 8> bytes{};
    std::size_t size = 0;
    // The digits sit at the right end of the array. The view points into this object, so it must
    // not be used after the object is gone.
    base::ByteView view() const { return base::ByteView(bytes).last(size); }
};

BigEndian big_endian(std::uint64_t v) {
    BigEndian out;
    // Fills from the right: 0x0180 puts 80 into bytes[7], then 01 into bytes[6], and leaves size
    // at 2.
    for (; v != 0; v >>= 8) out.bytes[7 - out.size++] = static_cast<std::uint8_t>(v);
    return out;
}

// The shortest two's-complement contents of the same value (00 for empty contents).
base::ByteView minimal_twos_complement(base::ByteView c) {
    // Static, because the returned view must point at a byte that outlives the call.
    static constexpr std::uint8_t zero = 0x00;
    if (c.empty()) return {&zero, 1};
    // A leading byte is redundant only if the next byte's top bit already carries the same sign.
    // FF FF 7F loses one FF and stops at FF 7F (-129); dropping the second would leave 7F, which
    // is +127. The last byte is kept whatever its value.
    std::size_t i = 0;
    while (i + 1 < c.size() && ((c[i] == 0x00 && c[i + 1] < 0x80) || (c[i] == 0xFF && c[i + 1] >= 0x80))) ++i;
    return c.subspan(i);
}

// "YYMMDDHHMMSSZ" (2 year digits) or "YYYYMMDDHHMMSSZ" (4).
struct TimeText {
    std::array<std::uint8_t, 15> chars{};
    std::size_t size = 0;
    base::ByteView view() const { return base::ByteView(chars).first(size); }
};

TimeText time_text(const base::CivilTime& c, int year_digits) {
    TimeText out;
    auto two = [&](unsigned v) {
        out.chars[out.size++] = static_cast<std::uint8_t>('0' + v / 10 % 10);
        out.chars[out.size++] = static_cast<std::uint8_t>('0' + v % 10);
    };
    // put_time has checked the range by now, so the year is neither negative nor longer than four
    // digits. 2050 is written as 20 and 50.
    auto year = static_cast<unsigned>(c.year);
    if (year_digits == 4) two(year / 100);
    two(year % 100);
    for (unsigned v : {c.month, c.day, c.hour, c.minute, c.second}) two(v);
    out.chars[out.size++] = 'Z';
    return out;
}

}  // namespace

void append_tag(base::Bytes& out, Tag t) {
    // The class takes the top two bits and the form the next one: context-specific constructed [0]
    // gives 0xA0.
    auto lead = static_cast<std::uint8_t>((static_cast<unsigned>(t.tag_class) << 6) | (t.constructed ? 0x20 : 0));
    if (t.number < 31) {
        out.push_back(static_cast<std::uint8_t>(lead | t.number));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(lead | 0x1F));
    // Larger numbers follow in groups of seven bits, highest first, with the top bit set on every
    // byte but the last. A 32-bit number needs at most five groups, hence the start at 28, and
    // leading zero groups are skipped to keep the form shortest. Number 200 gives 81 48.
    int shift = 28;
    while (shift > 0 && (t.number >> shift) == 0) shift -= 7;
    for (; shift > 0; shift -= 7) out.push_back(static_cast<std::uint8_t>(0x80 | ((t.number >> shift) & 0x7F)));
    out.push_back(static_cast<std::uint8_t>(t.number & 0x7F));
}

void append_length(base::Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    // The long form states how many length bytes follow: 300 becomes 82 01 2C.
    auto bytes = big_endian(length);
    out.push_back(static_cast<std::uint8_t>(0x80 | bytes.size));
    base::append(out, bytes.view());
}

base::Bytes encode_element(Tag t, base::ByteView contents) {
    base::Bytes out;
    append_tag(out, t);
    append_length(out, contents.size());
    base::append(out, contents);
    return out;
}

void Writer::fail(DerError error) {
    // A later error does not replace the first, so finish() reports the earliest failure.
    if (!error_) error_ = std::move(error);
}

Writer::Mark Writer::begin(Tag t) {
    // Counted even after an error, because end() lowers the count unconditionally and the two must
    // stay paired.
    ++open_;
    // This empty mark is not used as an offset: the error stays set, so end() returns before it
    // reads the mark.
    if (error_) return {};
    append_tag(out_, t);
    Mark m{out_.size()};
    out_.push_back(0);  // short-form placeholder, widened in end() when needed
    return m;
}

void Writer::end(Mark mark) {
    --open_;
    if (error_) return;
    // Everything behind the placeholder counts as contents, which is right only if this element is
    // the last one still open at the end of the buffer.
    std::size_t length = out_.size() - mark.length_at - 1;
    if (length > max_length) return fail(invalid("element of " + std::to_string(length) + " bytes is too long"));
    if (length < 0x80) {
        out_[mark.length_at] = static_cast<std::uint8_t>(length);
        return;
    }
    // For 300 bytes, two bytes are inserted behind the placeholder, which becomes 0x82, and they
    // receive 01 2C. Only bytes after this mark move, so the marks of enclosing elements stay
    // correct.
    const BigEndian bytes = big_endian(length);
    // One move of the contents per long element: linear in the size for any nesting depth.
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(mark.length_at) + 1, bytes.size, 0);
    out_[mark.length_at] = static_cast<std::uint8_t>(0x80 | bytes.size);
    std::copy(bytes.view().begin(), bytes.view().end(), out_.begin() + static_cast<std::ptrdiff_t>(mark.length_at) + 1);
}

void Writer::end_set_of(Mark mark) {
    // Sorting has to come before end(): until then the contents start exactly one byte after the
    // mark, while a widened length would push them further back.
    if (!error_) sort_set_members(mark.length_at + 1);
    end(mark);
}

void Writer::sort_set_members(std::size_t start) {
    Reader members(base::ByteView(out_).subspan(start));
    std::vector<base::ByteView> parts;
    while (!members.empty()) {
        auto e = members.read_element();
        // Members can come from raw(), so they may fail to parse. Once the error is kept, end()
        // leaves the length unpatched.
        if (!e) return fail(invalid("SET OF member is not a DER element: " + e.error().description()));
        if (parts.empty() && members.empty()) return;  // one member (each RDN of a name) is in order
        parts.push_back(e->encoding);
    }
    // Whole encodings are compared as unsigned bytes, tag and length included, so 04 01 FF sorts
    // before 04 02 AA AA.
    auto less = [](base::ByteView a, base::ByteView b) { return std::ranges::lexicographical_compare(a, b); };
    if (std::is_sorted(parts.begin(), parts.end(), less)) return;
    std::sort(parts.begin(), parts.end(), less);
    // The parts are views into out_, so the new order is assembled in a separate buffer; writing
    // it in place would overwrite members not yet copied. The total size stays the same, so the
    // copy back fits exactly.
    base::Bytes sorted;
    sorted.reserve(out_.size() - start);
    for (auto p : parts) base::append(sorted, p);
    std::copy(sorted.begin(), sorted.end(), out_.begin() + static_cast<std::ptrdiff_t>(start));
}

bool Writer::put_header(Tag t, std::size_t length) {
    if (error_) return false;
    if (length > max_length) {
        fail(invalid("element of " + std::to_string(length) + " bytes is too long"));
        return false;
    }
    append_tag(out_, t);
    append_length(out_, length);
    return true;
}

void Writer::put(Tag t, base::ByteView contents) {
    if (put_header(t, contents.size())) base::append(out_, contents);
}

void Writer::put_unsigned(Tag t, base::ByteView magnitude) {
    while (!magnitude.empty() && magnitude[0] == 0) magnitude = magnitude.subspan(1);
    // With its top bit set the first byte would read as negative, so 128 is written as 00 80. Zero
    // has no magnitude bytes left, and the same 00 becomes its one contents byte.
    const bool pad = magnitude.empty() || (magnitude[0] & 0x80) != 0;
    if (!put_header(t, magnitude.size() + (pad ? 1 : 0))) return;
    if (pad) out_.push_back(0x00);
    base::append(out_, magnitude);
}

Writer& Writer::integer_unsigned(base::ByteView magnitude) {
    put_unsigned(tag::integer, magnitude);
    return *this;
}

Writer& Writer::integer_twos_complement(base::ByteView contents) {
    put(tag::integer, minimal_twos_complement(contents));
    return *this;
}

// The temporary holding the digits lives until the full expression ends, so the view remains valid
// during the call.
Writer& Writer::integer(std::uint64_t value) { return integer_unsigned(big_endian(value).view()); }

Writer& Writer::integer(std::int64_t value) {
    // The cast keeps the two's-complement bit pattern. All eight bytes are passed on and shortened
    // there: -129 arrives as seven FF bytes and 7F, and leaves as FF 7F.
    auto u = static_cast<std::uint64_t>(value);
    std::array<std::uint8_t, 8> c;
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
    return integer_twos_complement(c);
}

Writer& Writer::enumerated(std::uint64_t value) {
    put_unsigned(tag::enumerated, big_endian(value).view());
    return *this;
}

Writer& Writer::boolean(bool value) {
    const std::uint8_t b = value ? 0xFF : 0x00;
    put(tag::boolean, {&b, 1});
    return *this;
}

Writer& Writer::null() {
    put(tag::null, {});
    return *this;
}

Writer& Writer::bit_string(base::ByteView bytes, std::uint8_t unused_bits) {
    // The unused bits are the low bits of the last byte and must be zero: with 6 unused the mask
    // is 0x3F, which 0xC0 passes. Empty input with unused bits is caught first, so back() is not
    // called on an empty view.
    if (unused_bits > 7 || (bytes.empty() && unused_bits != 0))
        fail(invalid("BIT STRING with " + std::to_string(unused_bits) + " unused bits over " +
                     std::to_string(bytes.size()) + " bytes"));
    else if (unused_bits != 0 && (bytes.back() & ((1u << unused_bits) - 1)) != 0)
        fail(invalid("BIT STRING with non-zero padding bits"));
    // After a failure above this returns false, so no part of the element is written.
    if (!put_header(tag::bit_string, bytes.size() + 1)) return *this;
    out_.push_back(unused_bits);
    base::append(out_, bytes);
    return *this;
}

Writer& Writer::octet_string(base::ByteView bytes) {
    put(tag::octet_string, bytes);
    return *this;
}

Writer& Writer::oid(const Oid& oid) {
    if (oid.empty()) fail(invalid("empty object identifier"));
    put(tag::object_identifier, oid.contents());
    return *this;
}

Writer& Writer::oid(std::string_view dotted) {
    if (error_) return *this;
    auto parsed = Oid::from_text(dotted);
    if (!parsed) {
        fail(std::move(parsed).error());
        return *this;
    }
    return oid(*parsed);
}

Writer& Writer::oid_contents(base::ByteView contents) {
    if (error_) return *this;
    auto parsed = Oid::from_contents(contents);
    if (!parsed) {
        fail(invalid("invalid object identifier contents: " + parsed.error().description()));
        return *this;
    }
    return oid(*parsed);
}

Writer& Writer::string(Tag string_tag, std::string_view text) {
    if (error_) return *this;
    auto bytes = base::as_bytes(text);
    // TeletexString (20) and VideotexString (21) count as string types, but there is no conversion
    // from UTF-8 for them here.
    if (!is_string_type(string_tag) || string_tag.number == 20 || string_tag.number == 21) {
        fail(invalid("cannot write text as " + string_tag.name()));
        return *this;
    }
    // This must precede the loop below, which dereferences the decoder's result without testing
    // it.
    auto bad = first_invalid_utf8(bytes);
    if (bad != no_fault) {
        fail(invalid("text for " + string_tag.name() + " is not valid UTF-8 (byte " + std::to_string(bad) + ")"));
        return *this;
    }
    if (string_tag == tag::utf8_string) {
        put(string_tag, bytes);
        return *this;
    }
    if (string_tag == tag::bmp_string || string_tag == tag::universal_string) {
        // UTF-16BE of the Basic Multilingual Plane, or UCS-4BE.
        const std::size_t width = string_tag == tag::bmp_string ? 2 : 4;
        base::Bytes units;
        for (std::size_t i = 0; i < text.size();) {
            const auto [cp, length] = *base::decode_utf8_char(text.substr(i));  // checked above
            if (width == 2 && cp > 0xFFFF) {
                fail(invalid("character beyond the Basic Multilingual Plane cannot be written as BMPString"));
                return *this;
            }
            // High byte first: U+00E9 becomes 00 E9 at width 2 and 00 00 00 E9 at width 4.
            for (std::size_t k = width; k-- > 0;) units.push_back(static_cast<std::uint8_t>(cp >> (8 * k)));
            i += length;
        }
        put(string_tag, units);
        return *this;
    }
    // Only NumericString, PrintableString, IA5String and VisibleString get this far. Their text
    // bytes serve as the contents unchanged once the character set check passes.
    bad = first_outside_charset(string_tag, bytes);
    if (bad != no_fault) {
        char text[120];
        std::snprintf(text, sizeof text, "character 0x%02x at index %zu is not allowed in %s", bytes[bad], bad,
                      string_tag.name().c_str());
        fail(invalid(text));
        return *this;
    }
    put(string_tag, bytes);
    return *this;
}

Writer& Writer::utf8_string(std::string_view text) { return string(tag::utf8_string, text); }
Writer& Writer::printable_string(std::string_view text) { return string(tag::printable_string, text); }
Writer& Writer::ia5_string(std::string_view text) { return string(tag::ia5_string, text); }
Writer& Writer::visible_string(std::string_view text) { return string(tag::visible_string, text); }
Writer& Writer::numeric_string(std::string_view text) { return string(tag::numeric_string, text); }
Writer& Writer::bmp_string(std::string_view text) { return string(tag::bmp_string, text); }

Writer& Writer::time(base::UtcTime t) {
    const auto civil = base::to_civil(t.floor_seconds());
    // UTCTime's two year digits stand for 1950 to 2049; every other year needs GeneralizedTime.
    const bool utc = civil.year >= 1950 && civil.year <= 2049;
    return put_time(utc ? tag::utc_time : tag::generalized_time, civil);
}

Writer& Writer::utc_time(base::UtcTime t) { return put_time(tag::utc_time, base::to_civil(t.floor_seconds())); }
Writer& Writer::generalized_time(base::UtcTime t) {
    return put_time(tag::generalized_time, base::to_civil(t.floor_seconds()));
}

Writer& Writer::put_time(Tag time_tag, const base::CivilTime& civil) {
    bool utc = time_tag == tag::utc_time;
    // The check also guards time_text, which casts the year to unsigned and has room for four
    // digits. Because time() picks the type by year, it can fail here only outside 0 to 9999.
    if (civil.year < (utc ? 1950 : 0) || civil.year > (utc ? 2049 : 9999))
        fail(invalid("year " + std::to_string(civil.year) + " cannot be written as " + time_tag.name()));
    else
        put(time_tag, time_text(civil, utc ? 2 : 4).view());
    return *this;
}

Writer& Writer::implicit(std::uint32_t number, base::ByteView contents) {
    put(Tag::context(number, false), contents);
    return *this;
}

Writer& Writer::primitive(Tag t, base::ByteView contents) {
    put(t, contents);
    return *this;
}

Writer& Writer::raw(base::ByteView encoded) {
    if (!error_) base::append(out_, encoded);
    return *this;
}

base::Result<base::Bytes, DerError> Writer::finish() && {
    // An earlier error takes precedence over an element left open, since it is the one that
    // stopped the writing.
    if (error_) return base::Err(std::move(*error_));
    if (open_ != 0) return base::Err(invalid("an element is still open"));
    return std::move(out_);
}

}  // namespace drelm::core::der
