#include "core/der/reader.hpp"

#include <algorithm>
#include <cstdio>

#include "core/der/charset.hpp"

namespace drelm::core::der {

namespace {

using Kind = DerError::Kind;

base::Err<DerError> fault(Kind kind, std::size_t offset, std::string description) {
    return base::Err(DerError(kind, offset, std::move(description)));
}

base::Err<DerError> incomplete(std::size_t offset, std::size_t expected, std::size_t actual) {
    return fault(Kind::Incomplete, offset,
                 "ASN.1 DER message is incomplete: expected " + std::to_string(expected) + ", actual " +
                     std::to_string(actual));
}

base::Err<DerError> unexpected_tag(std::size_t offset, const Tag* expected, Tag got) {
    std::string text = "unexpected ASN.1 DER tag: ";
    if (expected != nullptr) text += "expected " + expected->name() + ", ";
    return fault(Kind::UnexpectedTag, offset, text + "got " + got.name());
}

base::Err<DerError> incorrect_length(const Element& e) {
    return fault(Kind::IncorrectLength, e.offset, "incorrect length for " + e.tag.name());
}
base::Err<DerError> non_canonical(const Element& e, std::size_t offset) {
    return fault(Kind::NonCanonical, offset, "ASN.1 " + e.tag.name() + " not canonically encoded as DER");
}
base::Err<DerError> malformed(const Element& e, std::size_t offset) {
    return fault(Kind::Malformed, offset, "malformed ASN.1 DER value for " + e.tag.name());
}

struct TagBytes {
    Tag tag;
    std::size_t size = 0;
};

// The identifier octets at data[pos]; `abs` is the absolute offset of data[pos].
base::Result<TagBytes, DerError> parse_tag(base::ByteView data, std::size_t pos, std::size_t abs) {
    if (pos >= data.size()) return incomplete(abs, 1, 0);
    std::uint8_t b0 = data[pos];
    Tag t{static_cast<TagClass>(b0 >> 6), (b0 & 0x20) != 0, static_cast<std::uint32_t>(b0 & 0x1F)};
    std::size_t size = 1;
    if (t.number == 0x1F) {
        // High-tag-number form: base-128 digits, no leading 0x80, and only for numbers of 31 and
        // above; numbers are held up to 2^28 - 1.
        std::uint32_t number = 0;
        while (true) {
            if (pos + size >= data.size()) return incomplete(abs, size + 1, data.size() - pos);
            std::uint8_t b = data[pos + size];
            if ((size == 1 && b == 0x80) || size > 4) return fault(Kind::InvalidTagNumber, abs, "invalid tag number");
            number = (number << 7) | (b & 0x7F);
            ++size;
            if ((b & 0x80) == 0) break;
        }
        if (number < 31) return fault(Kind::InvalidTagNumber, abs, "invalid tag number");
        if (t.tag_class == TagClass::Universal) return fault(Kind::InvalidTagNumber, abs, "invalid tag number");
        t.number = number;
    } else if (t.tag_class == TagClass::Universal && !is_known_universal(t)) {
        char text[64];
        std::snprintf(text, sizeof text, "unknown/unsupported ASN.1 DER tag: 0x%02x", b0);
        return fault(Kind::UnknownTag, abs, text);
    }
    return TagBytes{t, size};
}

// The element whose tag has been read: length octets and contents bounds.
base::Result<Element, DerError> parse_rest(base::ByteView data, std::size_t pos, std::size_t abs, TagBytes tb) {
    std::size_t lpos = pos + tb.size;
    std::size_t labs = abs + tb.size;
    std::size_t available = data.size() - pos;
    if (lpos >= data.size()) return incomplete(abs, tb.size + 1, available);
    std::uint8_t l0 = data[lpos];
    std::size_t header = tb.size + 1;
    std::uint64_t length = l0;
    if (l0 == 0x80) return fault(Kind::IndefiniteLength, labs, "indefinite length disallowed");
    if (l0 > 0x80) {
        std::size_t n = l0 & 0x7F;
        if (n > 8) return fault(Kind::LengthTooLong, labs, "ASN.1 DER message is too long");
        header += n;
        if (header > available) return incomplete(abs, header, available);
        if (data[lpos + 1] == 0) return fault(Kind::NonMinimalLength, labs, "non-minimal length");
        length = 0;
        for (std::size_t k = 1; k <= n; ++k) length = (length << 8) | data[lpos + k];
        if (n == 1 && length < 0x80) return fault(Kind::NonMinimalLength, labs, "non-minimal length");
    }
    if (length > max_length) return fault(Kind::IntegerOverflow, labs, "integer overflow");
    if (length > available - header) return incomplete(abs, header + length, available);
    Element e;
    e.tag = tb.tag;
    e.offset = abs;
    e.header_length = header;
    e.encoding = data.subspan(pos, header + length);
    return e;
}

base::Result<void, DerError> check_tag(const Element& e, Tag expected) {
    if (e.tag != expected) return unexpected_tag(e.offset, &expected, e.tag);
    return base::Ok{};
}

unsigned two_digits(const std::uint8_t* p) { return (p[0] - '0') * 10u + (p[1] - '0'); }

bool all_digits(base::ByteView v, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
        if (v[i] < '0' || v[i] > '9') return false;
    return true;
}

}  // namespace

Reader Element::reader() const { return Reader(contents(), contents_offset()); }

base::Result<Reader, DerError> Reader::open(base::ByteView input) {
    if (input.size() > max_length) return base::Err(DerError(Kind::IntegerOverflow, std::nullopt, "integer overflow"));
    return Reader(input);
}

base::Result<void, DerError> Reader::expect_end() const {
    if (empty()) return base::Ok{};
    return fault(Kind::TrailingData, offset(),
                 "trailing data at end of DER message: decoded " + std::to_string(pos_) + " bytes, " +
                     std::to_string(remaining()) + " bytes remaining");
}

base::Result<Tag, DerError> Reader::peek_tag() const {
    auto tb = DRELM_TRY(parse_tag(data_, pos_, offset()));
    return tb.tag;
}

bool Reader::peek_is(Tag t) const {
    auto tb = parse_tag(data_, pos_, offset());
    return tb && tb->tag == t;
}

base::Result<Element, DerError> Reader::read_element() {
    auto tb = DRELM_TRY(parse_tag(data_, pos_, offset()));
    auto e = DRELM_TRY(parse_rest(data_, pos_, offset(), tb));
    pos_ += e.encoding.size();
    return e;
}

base::Result<Element, DerError> Reader::read(Tag expected) {
    auto tb = DRELM_TRY(parse_tag(data_, pos_, offset()));
    if (tb.tag != expected) return unexpected_tag(offset(), &expected, tb.tag);
    auto e = DRELM_TRY(parse_rest(data_, pos_, offset(), tb));
    pos_ += e.encoding.size();
    return e;
}

base::Result<std::optional<Element>, DerError> Reader::read_optional(Tag expected) {
    if (!peek_is(expected)) return std::optional<Element>{};
    return std::optional<Element>(DRELM_TRY(read(expected)));
}

base::Result<Reader, DerError> Reader::read_constructed(Tag expected) { return DRELM_TRY(read(expected)).reader(); }
base::Result<Reader, DerError> Reader::read_sequence() { return read_constructed(tag::sequence); }
base::Result<Reader, DerError> Reader::read_set() { return read_constructed(tag::set); }
base::Result<Reader, DerError> Reader::read_explicit(std::uint32_t number) {
    return read_constructed(Tag::context(number, true));
}

base::Result<std::optional<Reader>, DerError> Reader::read_optional_explicit(std::uint32_t number) {
    auto e = DRELM_TRY(read_optional(Tag::context(number, true)));
    if (!e) return std::optional<Reader>{};
    return std::optional<Reader>(e->reader());
}

base::Result<Element, DerError> Reader::read_implicit(std::uint32_t number, bool constructed) {
    return read(Tag::context(number, constructed));
}

base::Result<std::vector<Element>, DerError> Reader::read_set_of(SetOrder order) {
    return read_set_of(tag::set, order);
}

base::Result<std::vector<Element>, DerError> Reader::read_set_of(Tag set_tag, SetOrder order) {
    auto set = DRELM_TRY(read(set_tag));
    Reader members = set.reader();
    std::vector<Element> out;
    bool in_order = true;
    auto less = [](const Element& a, const Element& b) {
        return std::lexicographical_compare(a.encoding.begin(), a.encoding.end(), b.encoding.begin(), b.encoding.end());
    };
    auto same = [](const Element& a, const Element& b) { return std::ranges::equal(a.encoding, b.encoding); };
    while (!members.empty()) {
        auto e = DRELM_TRY(members.read_element());
        if (!out.empty()) {
            if (same(out.back(), e)) return fault(Kind::SetOfDuplicate, e.offset, "SET OF contains duplicate");
            if (less(e, out.back())) {
                if (order == SetOrder::Strict) return non_canonical(set, e.offset);
                in_order = false;
            }
        }
        out.push_back(e);
    }
    if (!in_order) {
        std::stable_sort(out.begin(), out.end(), less);
        for (std::size_t i = 1; i < out.size(); ++i)
            if (same(out[i - 1], out[i]))
                return fault(Kind::SetOfDuplicate, std::max(out[i - 1].offset, out[i].offset),
                             "SET OF contains duplicate");
    }
    return out;
}

base::Result<bool, DerError> Reader::read_boolean() { return decode_boolean(DRELM_TRY(read(tag::boolean))); }
base::Result<void, DerError> Reader::read_null() { return decode_null(DRELM_TRY(read(tag::null))); }
base::Result<base::ByteView, DerError> Reader::read_integer_bytes() {
    return decode_integer_contents(DRELM_TRY(read(tag::integer)));
}
base::Result<std::uint64_t, DerError> Reader::read_u64() { return decode_u64(DRELM_TRY(read(tag::integer))); }
base::Result<std::int64_t, DerError> Reader::read_i64() { return decode_i64(DRELM_TRY(read(tag::integer))); }
base::Result<std::uint64_t, DerError> Reader::read_enumerated() {
    return decode_u64(DRELM_TRY(read(tag::enumerated)));
}
base::Result<Oid, DerError> Reader::read_oid() { return decode_oid(DRELM_TRY(read(tag::object_identifier))); }
base::Result<BitString, DerError> Reader::read_bit_string() {
    return decode_bit_string_contents(DRELM_TRY(read(tag::bit_string)));
}
base::Result<base::ByteView, DerError> Reader::read_octet_string() {
    return DRELM_TRY(read(tag::octet_string)).contents();
}
base::Result<std::string, DerError> Reader::read_string() { return decode_string(DRELM_TRY(read_element())); }
base::Result<std::string, DerError> Reader::read_string(Tag expected) {
    return decode_string(DRELM_TRY(read(expected)));
}
base::Result<base::UtcTime, DerError> Reader::read_time() { return decode_time(DRELM_TRY(read_element())); }
base::Result<base::UtcTime, DerError> Reader::read_utc_time() { return decode_time(DRELM_TRY(read(tag::utc_time))); }
base::Result<base::UtcTime, DerError> Reader::read_generalized_time() {
    return decode_time(DRELM_TRY(read(tag::generalized_time)));
}

// ---- contents decoders ----

base::Result<bool, DerError> decode_boolean(const Element& e) {
    DRELM_TRY_VOID(check_tag(e, tag::boolean));
    auto c = e.contents();
    if (c.size() != 1) return incorrect_length(e);
    if (c[0] != 0x00 && c[0] != 0xFF) return non_canonical(e, e.contents_offset());
    return c[0] == 0xFF;
}

base::Result<void, DerError> decode_null(const Element& e) {
    DRELM_TRY_VOID(check_tag(e, tag::null));
    if (!e.contents().empty()) return incorrect_length(e);
    return base::Ok{};
}

base::Result<base::ByteView, DerError> decode_integer_contents(const Element& e) {
    auto c = e.contents();
    if (c.empty()) return incorrect_length(e);
    if (c.size() >= 2 && ((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80)))
        return non_canonical(e, e.contents_offset());
    return c;
}

base::Result<std::uint64_t, DerError> decode_u64(const Element& e) {
    auto c = DRELM_TRY(decode_integer_contents(e));
    if (c[0] & 0x80) return malformed(e, e.contents_offset());
    if (c.size() > 9 || (c.size() == 9 && c[0] != 0))
        return fault(Kind::IntegerOverflow, e.contents_offset(), "integer overflow");
    std::uint64_t v = 0;
    for (auto b : c) v = (v << 8) | b;
    return v;
}

base::Result<std::int64_t, DerError> decode_i64(const Element& e) {
    auto c = DRELM_TRY(decode_integer_contents(e));
    if (c.size() > 8) return fault(Kind::IntegerOverflow, e.contents_offset(), "integer overflow");
    std::uint64_t v = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (auto b : c) v = (v << 8) | b;
    return static_cast<std::int64_t>(v);
}

base::Result<Oid, DerError> decode_oid(const Element& e) {
    DRELM_TRY_VOID(check_tag(e, tag::object_identifier));
    if (e.contents().empty() || e.contents().size() > Oid::max_contents) return incorrect_length(e);
    return Oid::from_contents(e.contents(), e.contents_offset());
}

base::Result<BitString, DerError> decode_bit_string_contents(const Element& e) {
    auto c = e.contents();
    if (c.empty()) return incorrect_length(e);
    std::uint8_t unused = c[0];
    if (unused > 7 || (c.size() == 1 && unused != 0)) return malformed(e, e.contents_offset());
    if (unused != 0 && (c.back() & ((1u << unused) - 1)) != 0) return non_canonical(e, e.end_offset() - 1);
    return BitString{c.subspan(1), unused};
}

base::Result<std::string, DerError> decode_string(const Element& e) {
    if (!is_string_type(e.tag)) return unexpected_tag(e.offset, nullptr, e.tag);
    auto c = e.contents();
    std::string out;
    switch (e.tag.number) {
        case 12: {  // UTF8String
            auto bad = first_invalid_utf8(c);
            if (bad != no_fault) return malformed(e, e.contents_offset() + bad);
            out.assign(base::as_text(c));
            return out;
        }
        case 30: {  // BMPString: UTF-16BE limited to the Basic Multilingual Plane
            if (c.size() % 2 != 0) return incorrect_length(e);
            for (std::size_t i = 0; i < c.size(); i += 2) {
                char32_t unit = static_cast<char32_t>((c[i] << 8) | c[i + 1]);
                if (unit >= 0xD800 && unit <= 0xDFFF) return malformed(e, e.contents_offset() + i);
                append_utf8(out, unit);
            }
            return out;
        }
        case 28: {  // UniversalString: UCS-4 big-endian, Unicode scalar values only
            if (c.size() % 4 != 0) return incorrect_length(e);
            for (std::size_t i = 0; i < c.size(); i += 4) {
                const char32_t cp = (static_cast<char32_t>(c[i]) << 24) | (static_cast<char32_t>(c[i + 1]) << 16) |
                                    (static_cast<char32_t>(c[i + 2]) << 8) | c[i + 3];
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return malformed(e, e.contents_offset() + i);
                append_utf8(out, cp);
            }
            return out;
        }
        case 20:
        case 21:  // TeletexString, VideotexString: read as Latin-1, as common practice does
            for (auto b : c) append_utf8(out, b);
            return out;
        default: {
            auto bad = first_outside_charset(e.tag, c);
            if (bad != no_fault) return malformed(e, e.contents_offset() + bad);
            out.assign(base::as_text(c));
            return out;
        }
    }
}

base::Result<base::UtcTime, DerError> decode_time(const Element& e) {
    bool utc = e.tag == tag::utc_time;
    if (!utc && e.tag != tag::generalized_time) return unexpected_tag(e.offset, nullptr, e.tag);
    auto c = e.contents();
    std::size_t at = e.contents_offset();
    // UTCTime: YYMMDDHHMMSSZ. GeneralizedTime: YYYYMMDDHHMMSS[.fraction]Z. DER requires the
    // seconds, the "Z", and for GeneralizedTime a fraction without trailing zeros.
    std::size_t year_digits = utc ? 2 : 4;
    std::size_t fixed = year_digits + 10;
    if (c.size() < fixed + 1 || c.back() != 'Z' || !all_digits(c, 0, fixed)) return malformed(e, at);
    base::CivilTime civil;
    const std::uint8_t* p = c.data();
    if (utc) {
        unsigned yy = two_digits(p);
        civil.year = yy >= 50 ? 1900 + yy : 2000 + yy;
    } else {
        civil.year = two_digits(p) * 100 + two_digits(p + 2);
    }
    p += year_digits;
    civil.month = two_digits(p);
    civil.day = two_digits(p + 2);
    civil.hour = two_digits(p + 4);
    civil.minute = two_digits(p + 6);
    civil.second = two_digits(p + 8);
    std::size_t tail = c.size() - 1 - fixed;  // bytes between the seconds and the "Z"
    if (tail != 0) {
        // The fraction is held in nanoseconds: a tenth digit would have no place to go, and two
        // encodings would decode to one value.
        if (utc || c[fixed] != '.' || tail < 2 || tail > 10 || !all_digits(c, fixed + 1, tail - 1))
            return malformed(e, at);
        if (c[c.size() - 2] == '0') return non_canonical(e, at);
        std::uint32_t nanos = 0;
        for (std::size_t i = 0; i < 9; ++i) {
            std::size_t k = fixed + 1 + i;
            nanos = nanos * 10 + (k < c.size() - 1 ? static_cast<std::uint32_t>(c[k] - '0') : 0);
        }
        civil.nanos = nanos;
    }
    auto t = base::from_civil(civil);
    if (!t) return malformed(e, at);
    return t.value();
}

namespace {

base::Result<void, DerError> validate_nested(const Element& e, std::size_t depth, std::size_t max_depth,
                                             bool check_strings) {
    if (e.tag.constructed) {
        if (depth >= max_depth)
            return fault(Kind::RecursionLimit, e.offset, "nesting deeper than " + std::to_string(max_depth) + " levels");
        Reader inner = e.reader();
        while (!inner.empty()) {
            auto child = DRELM_TRY(inner.read_element());
            DRELM_TRY_VOID(validate_nested(child, depth + 1, max_depth, check_strings));
        }
        return base::Ok{};
    }
    if (e.tag.tag_class != TagClass::Universal) return base::Ok{};
    switch (e.tag.number) {
        case 1: DRELM_TRY(decode_boolean(e)); break;
        case 2: case 10: DRELM_TRY(decode_integer_contents(e)); break;
        case 3: DRELM_TRY(decode_bit_string_contents(e)); break;
        case 5: DRELM_TRY_VOID(decode_null(e)); break;
        case 6: DRELM_TRY(decode_oid(e)); break;
        case 23: case 24: DRELM_TRY(decode_time(e)); break;
        default:
            if (check_strings && is_string_type(e.tag)) DRELM_TRY(decode_string(e));
            break;
    }
    return base::Ok{};
}

}  // namespace

base::Result<void, DerError> validate_tree(base::ByteView input, std::size_t max_depth, bool check_strings) {
    Reader top = DRELM_TRY(Reader::open(input));
    auto e = DRELM_TRY(top.read_element());
    DRELM_TRY_VOID(validate_nested(e, 0, max_depth, check_strings));
    return top.expect_end();
}

base::Result<void, DerError> validate_element(const Element& e, std::size_t max_depth, bool check_strings) {
    return validate_nested(e, 0, max_depth, check_strings);
}

bool is_valid_utf8(base::ByteView contents) { return first_invalid_utf8(contents) == no_fault; }

}  // namespace drelm::core::der
