/*
 * Turns ASN.1 tags into display names and answers two questions about them: whether a universal
 * tag appears in its one allowed form, and whether it is a primitive character string. One
 * number-to-name table serves both the names and the first question, so a number without an entry
 * there also counts as unknown. The name of any other tag falls back to its class, its number and
 * its form.
 */
#include "core/der/tag.hpp"

namespace drelm::core::der {

namespace {

const char* universal_name(std::uint32_t number) {
    switch (number) {
        case 1: return "BOOLEAN";
        case 2: return "INTEGER";
        case 3: return "BIT STRING";
        case 4: return "OCTET STRING";
        case 5: return "NULL";
        case 6: return "OBJECT IDENTIFIER";
        case 9: return "REAL";
        case 10: return "ENUMERATED";
        case 12: return "UTF8String";
        case 16: return "SEQUENCE";
        case 17: return "SET";
        case 18: return "NumericString";
        case 19: return "PrintableString";
        case 20: return "TeletexString";
        case 21: return "VideotexString";
        case 22: return "IA5String";
        case 23: return "UTCTime";
        case 24: return "GeneralizedTime";
        case 26: return "VisibleString";
        case 28: return "UniversalString";
        case 30: return "BMPString";
        default: return nullptr;
    }
}

}  // namespace

bool is_known_universal(Tag t) {
    if (t.tag_class != TagClass::Universal || universal_name(t.number) == nullptr) return false;
    // A constructed OCTET STRING (number 4) therefore fails here, and Tag::name shows it as
    // "UNIVERSAL [4] (constructed)".
    bool must_be_constructed = t.number == 16 || t.number == 17;
    return t.constructed == must_be_constructed;
}

bool is_string_type(Tag t) {
    if (t.tag_class != TagClass::Universal || t.constructed) return false;
    switch (t.number) {
        case 12: case 18: case 19: case 20: case 21: case 22: case 26: case 28: case 30: return true;
        default: return false;
    }
}

std::string Tag::name() const {
    if (tag_class == TagClass::Universal) {
        if (const char* n = universal_name(number); n != nullptr && is_known_universal(*this)) return n;
        // An unknown universal tag (or a known one in the wrong form) is named by its number.
        return "UNIVERSAL [" + std::to_string(number) + "] (" + (constructed ? "constructed" : "primitive") + ")";
    }
    // Universal has returned above, so among the four enumerators only Private is left for the
    // last arm.
    const char* cls = tag_class == TagClass::Application       ? "APPLICATION ["
                      : tag_class == TagClass::ContextSpecific ? "CONTEXT-SPECIFIC ["
                                                               : "PRIVATE [";
    return cls + std::to_string(number) + "] (" + (constructed ? "constructed" : "primitive") + ")";
}

}  // namespace drelm::core::der
