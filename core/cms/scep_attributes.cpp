/*
 * Translates between SCEP's protocol values and the signed attributes that carry them. On the way
 * in, the getters share one search over a decoded attribute list and differ in which value types
 * they accept and in what form they return the octets; the parse functions then turn text into
 * enum values. On the way out, the text functions give the code for an enum value and the
 * attribute builders wrap one value as a complete DER attribute. Nothing here keeps state, so
 * calls can come in any order.
 */
#include "core/cms/scep_attributes.hpp"

#include "base/utf8.hpp"
#include "base/utf8_text.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::cms {
namespace {

// An attribute of the right type with an empty value set is passed over: if the first match has no
// values and the second has one, the second's is returned. The pointer leads into `attributes` and
// holds only while that list lives unchanged. Null means no match.
const AttributeValue* first_value(const AttributeList& attributes, const der::Oid& type) {
    for (const CmsAttribute& attribute : attributes) {
        if (attribute.type == type && !attribute.values.empty()) return &attribute.values.front();
    }
    return nullptr;
}

// Attribute { type, SET { value } }, the value written by `write_value`. `what` names the value
// in the error of a value the DER writer refuses.
template <typename WriteValue>
base::Result<base::Bytes, ScepError> single_value_attribute(const der::Oid& type, std::string_view what,
                                                            WriteValue write_value) {
    // The value alone first, so that its own fault is told apart from the set insertion's.
    der::Writer value_writer;
    write_value(value_writer);
    auto value = std::move(value_writer).finish();
    // Any byte position in this message is counted from the start of the value's own encoding, not
    // from the start of the attribute.
    if (!value) return base::Err(ScepError::invalid_cms(std::string(what) + value.error().located(" at DER byte ")));

    // The spare 32 bytes cover the rest: at most 12 for an attribute type from scep_oid with its
    // header, and at most 6 for each of the SEQUENCE and SET headers when lengths take four bytes.
    der::Writer w(value->size() + 32);
    w.sequence([&](der::Writer& w) {
        w.oid(type);
        // The value is a finished encoding and goes in as it is. As the only member, it leaves the
        // set nothing to sort.
        w.set_of([&](der::Writer& w) { w.raw(*value); });
    });
    auto encoded = std::move(w).finish();
    if (!encoded) return base::Err(ScepError::invalid_cms("attribute value insert: " + encoded.error().located(" at DER byte ")));
    return std::move(encoded).value();
}

}  // namespace

// The counterpart of parse_message_type; a new message type needs an entry in both, or its text
// will not read back.
std::string_view message_type_text(ScepMessageType type) {
    switch (type) {
        case ScepMessageType::CertRep: return "3";
        case ScepMessageType::PKCSReq: return "19";
        case ScepMessageType::GetCert: return "21";
        case ScepMessageType::GetCRL: return "22";
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return "19";
}

std::optional<ScepMessageType> parse_message_type(std::string_view text) {
    if (text == "3") return ScepMessageType::CertRep;
    if (text == "19") return ScepMessageType::PKCSReq;
    if (text == "21") return ScepMessageType::GetCert;
    if (text == "22") return ScepMessageType::GetCRL;
    return std::nullopt;
}

// The text is not the enumerator's number: Failure is 1 in the enum but "2" on the wire, and
// Pending is 2 but "3". A cast to int must not replace this switch.
std::string_view pki_status_text(PkiStatus status) {
    switch (status) {
        case PkiStatus::Success: return "0";
        case PkiStatus::Failure: return "2";
        case PkiStatus::Pending: return "3";
    }
    // A value outside the enum is reported as a failure, not as a success.
    return "2";
}

// Exact comparison, so "1", "02" and the empty text all give nullopt.
std::optional<PkiStatus> parse_pki_status(std::string_view text) {
    if (text == "0") return PkiStatus::Success;
    if (text == "2") return PkiStatus::Failure;
    if (text == "3") return PkiStatus::Pending;
    return std::nullopt;
}

std::string_view fail_info_code(FailInfo info) {
    switch (info) {
        case FailInfo::BadAlg: return "0";
        case FailInfo::BadMessageCheck: return "1";
        case FailInfo::BadRequest: return "2";
        case FailInfo::BadTime: return "3";
        case FailInfo::BadCertId: return "4";
    }
    // A value outside the enum becomes badRequest, both here and in fail_info_name, so code and
    // name stay in step.
    return "2";
}

std::string_view fail_info_name(FailInfo info) {
    switch (info) {
        case FailInfo::BadAlg: return "badAlg";
        case FailInfo::BadMessageCheck: return "badMessageCheck";
        case FailInfo::BadRequest: return "badRequest";
        case FailInfo::BadTime: return "badTime";
        case FailInfo::BadCertId: return "badCertId";
    }
    return "badRequest";
}

// The tag is not looked at: an OCTET STRING with the bytes 31 39 reads as "19". A value without
// content gives an empty string, which differs from nullopt for a missing one.
std::optional<std::string> get_string_attribute(const AttributeList& attributes, const der::Oid& type) {
    const AttributeValue* value = first_value(attributes, type);
    if (value == nullptr) return std::nullopt;
    return base::utf8_lossy(value->contents);
}

std::optional<std::string> get_text_attribute(const AttributeList& attributes, const der::Oid& type) {
    const AttributeValue* value = first_value(attributes, type);
    // A first value of another type ends the search; a later attribute of the same type is not
    // tried, even if it holds a string.
    if (value == nullptr || (value->tag != der::tag::printable_string && value->tag != der::tag::utf8_string))
        return std::nullopt;
    return base::utf8_lossy(value->contents);
}

// Returns a copy. A present but empty nonce gives an empty byte string, not nullopt, so callers
// that need a minimum length must check it.
std::optional<base::Bytes> get_sender_nonce(const AttributeList& attributes) {
    const AttributeValue* value = first_value(attributes, scep_oid::sender_nonce);
    if (value == nullptr) return std::nullopt;
    return value->contents;
}

// The builders differ only in the writer call and the error prefix. Their lambdas capture by
// reference, which holds because single_value_attribute runs them before it returns.
base::Result<base::Bytes, ScepError> printable_string_attribute(const der::Oid& type, std::string_view text) {
    return single_value_attribute(type, "invalid PrintableString: ",
                                  [&](der::Writer& w) { w.printable_string(text); });
}

base::Result<base::Bytes, ScepError> octet_string_attribute(const der::Oid& type, base::ByteView bytes) {
    return single_value_attribute(type, "OctetString: ", [&](der::Writer& w) { w.octet_string(bytes); });
}

base::Result<base::Bytes, ScepError> oid_attribute(const der::Oid& type, const der::Oid& value) {
    return single_value_attribute(type, "ObjectIdentifier: ", [&](der::Writer& w) { w.oid(value); });
}

}  // namespace drelm::core::cms
