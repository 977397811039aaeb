#pragma once
// A DER writer: appends elements to one growing buffer. Constructed elements are written with a
// body callback; their lengths are filled in when the body returns, moving the contents only
// when the length needs more than one byte, so large structures (CRLs of 100,000 entries) are
// built without quadratic copying. SET OF members are put into DER order when the set closes.
//
// The first invalid value (bad OID text, a character outside a string type's set) is kept and
// every later call is ignored; finish() reports it.
//
//   der::Writer w;
//   w.sequence([&] {
//       w.integer(std::uint64_t{1});
//       w.sequence([&] { w.oid("1.2.840.10045.4.3.2"); });
//       w.explicit_tag(0, [&] { w.utf8_string("example"); });
//   });
//   auto der = DRELM_TRY(std::move(w).finish());

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "core/der/error.hpp"
#include "core/der/oid.hpp"
#include "core/der/tag.hpp"

namespace drelm::core::der {

class Writer {
public:
    // The first buffer holds the small encodings the system writes most (names, algorithm
    // identifiers, extension values) without growing: growing from nothing reallocates at every
    // power of two. A writer whose output size is known roughly is given room for it at once.
    Writer() : Writer(128) {}
    explicit Writer(std::size_t capacity) { out_.reserve(capacity); }

    // ---- constructed elements ----
    template <typename Body>
    Writer& sequence(Body&& body) { return constructed(tag::sequence, std::forward<Body>(body)); }
    // SET with members in the order written.
    template <typename Body>
    Writer& set(Body&& body) { return constructed(tag::set, std::forward<Body>(body)); }
    // SET OF: the members the body writes are put into DER order.
    template <typename Body>
    Writer& set_of(Body&& body) { return set_of(tag::set, std::forward<Body>(body)); }
    // A SET OF under another tag, such as [0] IMPLICIT SET OF.
    template <typename Body>
    Writer& set_of(Tag set_tag, Body&& body) {
        auto mark = begin(set_tag);
        run(body);
        end_set_of(mark);
        return *this;
    }
    // [number] EXPLICIT: the body writes the tagged element.
    template <typename Body>
    Writer& explicit_tag(std::uint32_t number, Body&& body) {
        return constructed(Tag::context(number, true), std::forward<Body>(body));
    }
    // Any constructed tag, such as [0] IMPLICIT SEQUENCE.
    template <typename Body>
    Writer& constructed(Tag t, Body&& body) {
        auto mark = begin(t);
        run(body);
        end(mark);
        return *this;
    }

    // The same without callbacks: begin() writes the tag and reserves the length, end() fills it.
    struct Mark {
        std::size_t length_at = 0;
    };
    Mark begin(Tag t);
    void end(Mark mark);
    void end_set_of(Mark mark);

    // ---- primitive elements ----
    // INTEGER of a non-negative value given as big-endian magnitude bytes (leading zero bytes
    // dropped, a 00 byte put in front when the top bit is set; empty means zero).
    Writer& integer_unsigned(base::ByteView magnitude);
    // INTEGER from two's-complement contents, made minimal (empty means zero).
    Writer& integer_twos_complement(base::ByteView contents);
    Writer& integer(std::uint64_t value);
    Writer& integer(std::int64_t value);
    Writer& integer(int value) { return integer(static_cast<std::int64_t>(value)); }
    Writer& enumerated(std::uint64_t value);
    Writer& boolean(bool value);
    Writer& null();
    Writer& bit_string(base::ByteView bytes, std::uint8_t unused_bits = 0);
    Writer& octet_string(base::ByteView bytes);
    Writer& oid(const Oid& oid);
    Writer& oid(std::string_view dotted);
    // OBJECT IDENTIFIER from contents bytes, validated.
    Writer& oid_contents(base::ByteView contents);
    // Strings from UTF-8 text, checked against the type's character set.
    Writer& utf8_string(std::string_view text);
    Writer& printable_string(std::string_view text);
    Writer& ia5_string(std::string_view text);
    Writer& visible_string(std::string_view text);
    Writer& numeric_string(std::string_view text);
    Writer& bmp_string(std::string_view text);  // UTF-8 in, UTF-16BE out (BMP characters only)
    // Any string type by tag (one of the above, or UniversalString: UCS-4BE out).
    Writer& string(Tag string_tag, std::string_view text);

    // X.509 Time: UTCTime for the years 1950 to 2049, GeneralizedTime for any other year
    // (0000 to 9999), whole seconds (a fraction is dropped), "Z".
    Writer& time(base::UtcTime t);
    Writer& utc_time(base::UtcTime t);          // years 1950 to 2049 only
    Writer& generalized_time(base::UtcTime t);  // YYYYMMDDHHMMSSZ, whatever the year

    // [number] IMPLICIT over a primitive type: the contents given as they are.
    Writer& implicit(std::uint32_t number, base::ByteView contents);
    // Any primitive element with the contents given as they are.
    Writer& primitive(Tag t, base::ByteView contents);
    // A complete pre-encoded element (or several), copied unchanged.
    Writer& raw(base::ByteView encoded);

    // ---- results ----
    bool ok() const { return !error_.has_value(); }
    const std::optional<DerError>& error() const { return error_; }
    std::size_t size() const { return out_.size(); }
    // The bytes written so far (complete only when no element is open).
    base::ByteView bytes() const { return out_; }
    // The encoding, or the first error. Fails also when an element is still open.
    base::Result<base::Bytes, DerError> finish() &&;

    // Records an error from a caller's own check; later writes are ignored as after any error.
    void fail(DerError error);

private:
    template <typename Body>
    void run(Body& body) {
        if constexpr (std::is_invocable_v<Body&, Writer&>)
            body(*this);
        else
            body();
    }
    // Writes the tag and length of a primitive element whose contents follow; false when an
    // error is kept (an earlier one, or contents too long).
    bool put_header(Tag t, std::size_t length);
    // Puts the members of the SET OF whose contents run from `start` to the end into DER order.
    void sort_set_members(std::size_t start);
    void put(Tag t, base::ByteView contents);
    // An INTEGER-like element of a non-negative value from its big-endian magnitude.
    void put_unsigned(Tag t, base::ByteView magnitude);
    Writer& put_time(Tag time_tag, const base::CivilTime& civil);

    base::Bytes out_;
    std::optional<DerError> error_;
    std::size_t open_ = 0;
};

// Appends a DER definite length (short form below 128, else 0x81 to 0x84 and the big-endian bytes).
void append_length(base::Bytes& out, std::size_t length);
// Appends a tag's identifier bytes.
void append_tag(base::Bytes& out, Tag t);

// One primitive element as bytes, for callers that build small pieces by hand.
base::Bytes encode_element(Tag t, base::ByteView contents);

}  // namespace drelm::core::der
