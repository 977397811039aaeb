#pragma once
// ASN.1 identifiers (class, form and number) and the universal tags a DER codec deals with.

#include <cstdint>
#include <string>

namespace drelm::core::der {

enum class TagClass : std::uint8_t { Universal = 0, Application = 1, ContextSpecific = 2, Private = 3 };

struct Tag {
    TagClass tag_class = TagClass::Universal;
    bool constructed = false;
    std::uint32_t number = 0;

    static constexpr Tag universal(std::uint32_t number, bool constructed = false) {
        return {TagClass::Universal, constructed, number};
    }
    // [number] in context-specific class; EXPLICIT tags are always constructed.
    static constexpr Tag context(std::uint32_t number, bool constructed) {
        return {TagClass::ContextSpecific, constructed, number};
    }
    static constexpr Tag application(std::uint32_t number, bool constructed) {
        return {TagClass::Application, constructed, number};
    }
    static constexpr Tag private_use(std::uint32_t number, bool constructed) {
        return {TagClass::Private, constructed, number};
    }

    // The same class and number with the other form.
    constexpr Tag as_constructed(bool c = true) const { return {tag_class, c, number}; }

    // The display name used in error texts: "INTEGER", "SEQUENCE", "CONTEXT-SPECIFIC [0] (primitive)".
    std::string name() const;

    constexpr bool operator==(const Tag&) const = default;
};

// Universal tags, by the names X.680 gives them.
namespace tag {
inline constexpr Tag boolean = Tag::universal(1);
inline constexpr Tag integer = Tag::universal(2);
inline constexpr Tag bit_string = Tag::universal(3);
inline constexpr Tag octet_string = Tag::universal(4);
inline constexpr Tag null = Tag::universal(5);
inline constexpr Tag object_identifier = Tag::universal(6);
inline constexpr Tag real = Tag::universal(9);
inline constexpr Tag enumerated = Tag::universal(10);
inline constexpr Tag utf8_string = Tag::universal(12);
inline constexpr Tag sequence = Tag::universal(16, true);
inline constexpr Tag set = Tag::universal(17, true);
inline constexpr Tag numeric_string = Tag::universal(18);
inline constexpr Tag printable_string = Tag::universal(19);
inline constexpr Tag teletex_string = Tag::universal(20);
inline constexpr Tag videotex_string = Tag::universal(21);
inline constexpr Tag ia5_string = Tag::universal(22);
inline constexpr Tag utc_time = Tag::universal(23);
inline constexpr Tag generalized_time = Tag::universal(24);
inline constexpr Tag visible_string = Tag::universal(26);
inline constexpr Tag universal_string = Tag::universal(28);
inline constexpr Tag bmp_string = Tag::universal(30);
}  // namespace tag

// True for the universal tags this codec knows, each in the one form DER allows for it
// (SEQUENCE and SET constructed, every other type primitive).
bool is_known_universal(Tag t);

// True for the character-string types.
bool is_string_type(Tag t);

}  // namespace drelm::core::der
