#pragma once
// A strict DER reader: a cursor over a byte view that only moves forward and refuses anything
// that is not the distinguished encoding (X.690): indefinite or non-minimal lengths, unknown or
// mis-formed tags, non-canonical primitive values, trailing bytes. Every error names the first
// fault and its absolute offset in the outermost input, so a reader over the contents of a
// nested element reports positions of the whole message.
//
//   der::Reader top(input);
//   auto request = DRELM_TRY(top.read_sequence());
//   DRELM_TRY_VOID(top.expect_end());
//   auto info = DRELM_TRY(request.read_sequence());
//   auto version = DRELM_TRY(info.read_integer_bytes());

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "core/der/error.hpp"
#include "core/der/oid.hpp"
#include "core/der/tag.hpp"

namespace drelm::core::der {

// No length inside a message may reach 2^28; inputs of 2^28 bytes or more are refused whole.
inline constexpr std::size_t max_length = (std::size_t{1} << 28) - 1;

class Reader;

// One element as it stands in the input: its tag, where it starts, and its whole encoding.
struct Element {
    Tag tag;
    std::size_t offset = 0;         // absolute offset of the tag byte
    std::size_t header_length = 0;  // tag and length bytes
    base::ByteView encoding;        // tag, length and contents

    base::ByteView contents() const { return encoding.subspan(header_length); }
    std::size_t contents_offset() const { return offset + header_length; }
    std::size_t end_offset() const { return offset + encoding.size(); }
    // A reader over the contents, reporting absolute offsets.
    Reader reader() const;
};

struct BitString {
    base::ByteView bytes;          // the bits, without the unused-bits count
    std::uint8_t unused_bits = 0;  // 0 to 7, zero for an empty string
};

// How a SET OF whose members are not in DER order is taken.
enum class SetOrder {
    Sort,    // accept and return the members in DER order (ascending by encoding)
    Strict,  // refuse members out of order
};

class Reader {
public:
    Reader() = default;
    // `base_offset` is the absolute offset of input[0] in the outermost message.
    explicit Reader(base::ByteView input, std::size_t base_offset = 0) : data_(input), base_(base_offset) {}

    // Refuses an input of 2^28 bytes or more ("integer overflow", without offset); other inputs
    // give a reader over them.
    static base::Result<Reader, DerError> open(base::ByteView input);

    bool empty() const { return pos_ == data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }
    // Absolute offset of the next byte.
    std::size_t offset() const { return base_ + pos_; }
    base::ByteView rest() const { return data_.subspan(pos_); }

    // Fails with the trailing-data error when bytes are left.
    base::Result<void, DerError> expect_end() const;

    // The tag of the next element, without moving; fails at the end of the input.
    base::Result<Tag, DerError> peek_tag() const;
    // True when the next element has this tag (false at the end or on a bad tag).
    bool peek_is(Tag t) const;

    // Any element: tag and length are checked (a known universal tag in its DER form, or any
    // application, context-specific or private tag; a minimal definite length within the input),
    // the contents are not interpreted.
    base::Result<Element, DerError> read_element();
    // An element of the given tag, else "unexpected ASN.1 DER tag: expected X, got Y".
    base::Result<Element, DerError> read(Tag expected);
    // The element when the next one has this tag, nothing otherwise (also at the end).
    base::Result<std::optional<Element>, DerError> read_optional(Tag expected);

    // Constructed elements, as readers over their contents.
    base::Result<Reader, DerError> read_sequence();
    base::Result<Reader, DerError> read_set();
    base::Result<Reader, DerError> read_constructed(Tag expected);
    // [number] EXPLICIT: a constructed context-specific element.
    base::Result<Reader, DerError> read_explicit(std::uint32_t number);
    base::Result<std::optional<Reader>, DerError> read_optional_explicit(std::uint32_t number);
    // [number] IMPLICIT over a primitive type: the element, to decode with the decode_* helpers.
    base::Result<Element, DerError> read_implicit(std::uint32_t number, bool constructed = false);

    // SET OF (or an IMPLICIT-tagged SET OF under `set_tag`): its members, each checked as by
    // read_element. Equal members are refused ("SET OF contains duplicate"). With
    // SetOrder::Sort members out of order are accepted and returned in DER order; with
    // SetOrder::Strict they are refused.
    base::Result<std::vector<Element>, DerError> read_set_of(SetOrder order = SetOrder::Sort);
    base::Result<std::vector<Element>, DerError> read_set_of(Tag set_tag, SetOrder order);

    // Primitive values.
    base::Result<bool, DerError> read_boolean();
    base::Result<void, DerError> read_null();
    // INTEGER contents: minimal big-endian two's complement.
    base::Result<base::ByteView, DerError> read_integer_bytes();
    base::Result<std::uint64_t, DerError> read_u64();
    base::Result<std::int64_t, DerError> read_i64();
    base::Result<std::uint64_t, DerError> read_enumerated();
    base::Result<Oid, DerError> read_oid();
    base::Result<BitString, DerError> read_bit_string();
    base::Result<base::ByteView, DerError> read_octet_string();
    // Any of the string types, checked against its character set and turned into UTF-8.
    base::Result<std::string, DerError> read_string();
    base::Result<std::string, DerError> read_string(Tag expected);
    // X.509 Time: UTCTime or GeneralizedTime (a GeneralizedTime fraction is kept in the nanoseconds).
    base::Result<base::UtcTime, DerError> read_time();
    base::Result<base::UtcTime, DerError> read_utc_time();
    base::Result<base::UtcTime, DerError> read_generalized_time();

private:
    base::ByteView data_;
    std::size_t pos_ = 0;
    std::size_t base_ = 0;
};

// Contents decoders for elements already read (the typed Reader methods use them). Each checks
// the element's tag first unless noted; errors carry absolute offsets from the element.
base::Result<bool, DerError> decode_boolean(const Element& e);
base::Result<void, DerError> decode_null(const Element& e);
// INTEGER or ENUMERATED, or any IMPLICIT tag over one: the tag is not checked.
base::Result<base::ByteView, DerError> decode_integer_contents(const Element& e);
base::Result<std::uint64_t, DerError> decode_u64(const Element& e);
base::Result<std::int64_t, DerError> decode_i64(const Element& e);
base::Result<Oid, DerError> decode_oid(const Element& e);
// BIT STRING, or an IMPLICIT tag over one: the tag is not checked.
base::Result<BitString, DerError> decode_bit_string_contents(const Element& e);
// Any string type: UTF8String (valid UTF-8), PrintableString (A-Z a-z 0-9 space ' ( ) + , - . / : = ?),
// IA5String (below 0x80), VisibleString (0x20-0x7E), NumericString (digits and space),
// BMPString (even length, UTF-16BE without surrogates), UniversalString (a multiple of four
// bytes, UCS-4BE of Unicode scalar values: no surrogates, nothing above U+10FFFF), TeletexString
// and VideotexString (taken as Latin-1); the result is UTF-8.
base::Result<std::string, DerError> decode_string(const Element& e);
// UTCTime or GeneralizedTime.
base::Result<base::UtcTime, DerError> decode_time(const Element& e);

// Checks that `input` is exactly one DER element and, to `max_depth` levels of nesting, that the
// contents of every constructed element are DER elements and every primitive value of a
// universal type decodes (BOOLEAN, INTEGER, ENUMERATED, NULL, OBJECT IDENTIFIER, BIT STRING,
// the times, and the strings against their character sets when `check_strings`). Contents of
// OCTET STRINGs and of primitive tagged elements are not looked into. Deeper nesting fails with
// RecursionLimit.
base::Result<void, DerError> validate_tree(base::ByteView input, std::size_t max_depth = 64,
                                           bool check_strings = true);
// The same checks for one element already read (its errors carry its absolute offsets).
base::Result<void, DerError> validate_element(const Element& e, std::size_t max_depth = 64,
                                              bool check_strings = true);

// True when `contents` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(base::ByteView contents);

}  // namespace drelm::core::der
