#pragma once
// The one error type of the DER codec and PEM framing's DER side. A decoding error names the
// first fault and, where one is known, the absolute byte offset of that fault in the outermost
// input; an encoding error names the value that cannot be written.

#include <cstddef>
#include <optional>
#include <string>

namespace drelm::core::der {

class DerError {
public:
    enum class Kind {
        Incomplete,        // the input ends inside an element
        UnexpectedTag,     // an element of another type where the structure needs a given one
        UnknownTag,        // a tag byte the codec does not know (or a forbidden form of a known one)
        InvalidTagNumber,  // high-tag-number form where the low form suffices, or a huge number
        IndefiniteLength,  // BER indefinite length
        NonMinimalLength,  // a length written in more bytes than needed
        LengthTooLong,     // a length field that cannot be accepted (reserved form, too many bytes)
        IncorrectLength,   // a length not allowed for the type (BOOLEAN of two bytes, empty INTEGER)
        NonCanonical,      // a value in a non-canonical form (superfluous leading INTEGER byte)
        Malformed,         // a value the type or the structure does not allow
        MalformedOid,      // an object identifier that is not well formed
        SetOfDuplicate,    // two equal members in a SET OF
        TrailingData,      // bytes after the element that should end the input
        IntegerOverflow,   // a length or an integer beyond what can be held
        RecursionLimit,    // nesting deeper than a walker accepts
        InvalidValue,      // encoding: a value that cannot be written (bad OID text, bad charset)
    };

    DerError(Kind kind, std::optional<std::size_t> offset, std::string description)
        : kind_(kind), offset_(offset), description_(std::move(description)) {}

    Kind kind() const noexcept { return kind_; }
    // Absolute offset of the fault in the outermost input, when known.
    std::optional<std::size_t> offset() const noexcept { return offset_; }
    // The fault in the codec's words, without prefix or position: "indefinite length disallowed".
    const std::string& description() const noexcept { return description_; }

    // The description followed by `separator` and the offset when one is known:
    // located(" at DER byte ") gives "indefinite length disallowed at DER byte 1".
    std::string located(const char* separator = " at offset ") const;

    // "Decoding error: non-minimal length at offset 17"; encoding errors read "Encoding error: ...".
    std::string to_string() const;

    bool operator==(const DerError&) const = default;

private:
    Kind kind_;
    std::optional<std::size_t> offset_;
    std::string description_;
};

}  // namespace drelm::core::der
