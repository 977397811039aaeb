/*
 * Reads and writes the ASN.1 structures that certificates, requests and CRLs share. The read
 * functions take one structure from the caller's reader and leave what follows it, while the
 * decode functions open a whole input and also refuse trailing bytes. The first error ends a read
 * and is returned in place of a partly filled record. In the other direction the write functions
 * nest inside one another on a shared der::Writer and return nothing; an encoding error comes out
 * when finish is called.
 */
#include "core/cert/x509_types.hpp"

#include <set>

namespace drelm::core::cert {

using base::Err;
using der::DerError;

// The element is a view of the input, so its contents are copied here to outlive it.
AnyValue AnyValue::from_element(const der::Element& e) {
    auto c = e.contents();
    return {e.tag, base::Bytes(c.begin(), c.end())};
}

base::Bytes AnyValue::encoding() const {
    base::Bytes out;
    // The 8 bytes are room for the tag and length, for instance 30 82 01 2c before 300 bytes. A
    // longer header would merely make the buffer grow.
    out.reserve(content.size() + 8);
    der::append_tag(out, tag);
    der::append_length(out, content.size());
    base::append(out, content);
    return out;
}

// The content of a constructed value is itself a run of encoded elements, kept byte for byte, so
// it goes out raw behind its own header.
void AnyValue::write(der::Writer& w) const {
    if (tag.constructed)
        w.raw(encoding());
    else
        w.primitive(tag, content);
}

// Absent parameters write nothing, while a stored NULL writes 05 00. Merging the two would change
// the bytes of an identifier that was read and written again.
void AlgorithmIdentifier::write(der::Writer& w) const {
    w.sequence([&] {
        w.oid(oid);
        if (parameters) parameters->write(w);
    });
}

// A failure appears as an empty result, which cannot be mistaken for an encoding because a
// SEQUENCE takes at least two bytes.
base::Bytes AlgorithmIdentifier::encoding() const {
    der::Writer w;
    write(w);
    // An identifier read from DER always re-encodes; an error here would be a programming fault.
    auto out = std::move(w).finish();
    return out.has_value() ? std::move(out).value() : base::Bytes{};
}

void SubjectPublicKeyInfo::write(der::Writer& w) const {
    w.sequence([&] {
        algorithm.write(w);
        w.bit_string(subject_public_key.bytes, subject_public_key.unused_bits);
    });
}

base::Result<base::Bytes, DerError> SubjectPublicKeyInfo::encoding() const {
    der::Writer w;
    write(w);
    return std::move(w).finish();
}

namespace {

// A reader positioned on one already-read element, so its typed accessors check the tag.
der::Reader reader_on(const der::Element& e) { return der::Reader(e.encoding, e.offset); }

}  // namespace

// read_name relies on this list for requested names: a type that is missing here may hold a value
// that is no string.
bool holds_text(const der::Oid& type) {
    using namespace oids;
    for (const der::Oid* t : {&common_name, &serial_number, &country, &locality, &state, &organization,
                              &organizational_unit, &domain_component, &email_address, &user_id})
        if (type == *t) return true;
    return false;
}

// Reads an RDNSequence: a SEQUENCE of SETs of type and value pairs. An empty SEQUENCE gives an
// empty name and no error; callers that need a subject must check for that.
base::Result<DistinguishedName, DerError> read_name(der::Reader& r, NameReading reading) {
    const bool requested = reading == NameReading::Requested;
    auto rdns = DRELM_TRY(r.read_sequence());
    DistinguishedName name;
    while (!rdns.empty()) {
        // Strict refuses members that are out of order, and Sort puts them in order, so both give
        // RDNs that compare equal regardless of the order in which the input listed them.
        auto members = DRELM_TRY(rdns.read_set_of(requested ? der::SetOrder::Strict : der::SetOrder::Sort));
        RelativeDistinguishedName rdn;
        rdn.reserve(members.size());
        for (const auto& member : members) {
            auto on = reader_on(member);
            auto pair = DRELM_TRY(on.read_sequence());
            auto type = DRELM_TRY(pair.read_oid());
            auto value = DRELM_TRY(pair.read_element());
            // A pair is exactly one OID and one value; anything more is an error.
            DRELM_TRY_VOID(pair.expect_end());
            if (requested) {
                // A value that is no string would reach the certificate as its raw bytes.
                if (holds_text(type) && !der::is_string_type(value.tag))
                    return Err(DerError(DerError::Kind::Malformed, value.offset,
                                        "naming attribute " + type.to_string() + " holds " + value.tag.name() +
                                            ", not a string"));
                // The value is stored as raw bytes and later written out unchanged, so malformed
                // content has to be caught here.
                DRELM_TRY_VOID(der::validate_element(value));
            }
            rdn.push_back({type, AnyValue::from_element(value)});
        }
        name.push_back(std::move(rdn));
    }
    return name;
}

base::Result<AlgorithmIdentifier, DerError> read_algorithm_identifier(der::Reader& r, bool validate_parameters) {
    auto seq = DRELM_TRY(r.read_sequence());
    AlgorithmIdentifier id;
    id.oid = DRELM_TRY(seq.read_oid());
    if (!seq.empty()) {
        auto params = DRELM_TRY(seq.read_element());
        // The check looks at the element alone; the stored parameters are the same with or without
        // it.
        if (validate_parameters) DRELM_TRY_VOID(der::validate_element(params));
        id.parameters = AnyValue::from_element(params);
    }
    // One element may follow the OID; a second one is refused here.
    DRELM_TRY_VOID(seq.expect_end());
    return id;
}

base::Result<BitStringValue, DerError> read_bit_string_value(der::Reader& r) {
    auto bits = DRELM_TRY(r.read_bit_string());
    return BitStringValue{base::Bytes(bits.bytes.begin(), bits.bytes.end()), bits.unused_bits};
}

base::Result<SubjectPublicKeyInfo, DerError> read_spki(der::Reader& r, bool validate_parameters) {
    auto seq = DRELM_TRY(r.read_sequence());
    SubjectPublicKeyInfo spki;
    spki.algorithm = DRELM_TRY(read_algorithm_identifier(seq, validate_parameters));
    spki.subject_public_key = DRELM_TRY(read_bit_string_value(seq));
    DRELM_TRY_VOID(seq.expect_end());
    return spki;
}

namespace {

// The walk behind read_extensions and check_extensions: every check of the list, each extension
// given to `take` (its OID, criticality and extnValue contents) once it has passed them.
template <typename Take>
base::Result<void, DerError> walk_extensions(der::Reader& r, bool allow_empty, RepeatedExtensions repeated,
                                             Take take) {
    // Positions are noted before each read, since the reader has moved past the faulty element by
    // the time an error about it is built.
    const std::size_t start = r.offset();
    auto seq = DRELM_TRY(r.read_sequence());
    if (seq.empty() && !allow_empty)
        return Err(DerError(DerError::Kind::Malformed, start, "malformed ASN.1 DER value for SEQUENCE"));
    std::set<der::Oid> seen;
    while (!seq.empty()) {
        const std::size_t at = seq.offset();
        auto ext = DRELM_TRY(seq.read_sequence());
        const der::Oid oid = DRELM_TRY(ext.read_oid());
        // Stays false when the BOOLEAN is absent, which is the one accepted way to say that an
        // extension is not critical.
        bool critical = false;
        if (ext.peek_is(der::tag::boolean)) {
            const std::size_t bool_at = ext.offset();
            critical = DRELM_TRY(ext.read_boolean());
            // FALSE is the default and DER leaves defaults out.
            if (!critical)
                return Err(DerError(DerError::Kind::NonCanonical, bool_at,
                                    "ASN.1 BOOLEAN not canonically encoded as DER"));
        }
        auto value = DRELM_TRY(ext.read_octet_string());
        DRELM_TRY_VOID(ext.expect_end());
        // insert reports false in its second member for an OID already seen. The insertion runs in
        // both modes, but under Keep its answer has no effect and the repeat goes on to `take`.
        if (!seen.insert(oid).second && repeated == RepeatedExtensions::Refuse)
            return Err(DerError(DerError::Kind::Malformed, at, "duplicate extension " + oid.to_string()));
        // `value` is a view of the input, so a callback that keeps it must copy it. Extensions
        // before a faulty one have already been handed over when the walk fails.
        take(oid, critical, value);
    }
    return {};
}

}  // namespace

base::Result<std::vector<Extension>, DerError> read_extensions(der::Reader& r, bool allow_empty,
                                                               RepeatedExtensions repeated) {
    std::vector<Extension> out;
    // On an error the macro returns at once and the extensions gathered so far are dropped with
    // `out`.
    DRELM_TRY_VOID(walk_extensions(r, allow_empty, repeated, [&](const der::Oid& oid, bool critical, base::ByteView value) {
        out.push_back(Extension{oid, critical, base::Bytes(value.begin(), value.end())});
    }));
    return out;
}

base::Result<void, DerError> check_extensions(der::Reader& r, bool allow_empty) {
    // The callback ignores its arguments, so the list is checked without copying the values.
    return walk_extensions(r, allow_empty, RepeatedExtensions::Refuse, [](const der::Oid&, bool, base::ByteView) {});
}

base::Result<DistinguishedName, DerError> decode_name(base::ByteView der) {
    auto r = DRELM_TRY(der::Reader::open(der));
    // Uses the default reading, AsIs: RDN members are sorted and values of any type are accepted.
    auto name = DRELM_TRY(read_name(r));
    DRELM_TRY_VOID(r.expect_end());
    return name;
}

base::Result<SubjectPublicKeyInfo, DerError> decode_spki(base::ByteView der) {
    auto r = DRELM_TRY(der::Reader::open(der));
    auto spki = DRELM_TRY(read_spki(r));
    DRELM_TRY_VOID(r.expect_end());
    return spki;
}

void write_name(der::Writer& w, const DistinguishedName& name) {
    w.sequence([&] {
        for (const auto& rdn : name) {
            w.set_of([&] {
                for (const auto& atv : rdn) {
                    w.sequence([&] {
                        w.oid(atv.type);
                        atv.value.write(w);
                    });
                }
            });
        }
    });
}

base::Result<base::Bytes, DerError> encode_distinguished_name(const DistinguishedName& name) {
    der::Writer w;
    write_name(w, name);
    return std::move(w).finish();
}

std::string attribute_value_text(const AnyValue& value) {
    // Kept as the fallback for values that are no string and for strings that fail to decode, so
    // the function returns text in both cases and has no error to report.
    const std::string_view raw = base::as_text(value.content);
    if (!der::is_string_type(value.tag)) return std::string(raw);
    // The string decoders read the tag and the contents only: the value is read where it stands.
    const der::Element element{value.tag, 0, 0, value.content};
    auto text = der::decode_string(element);
    return text.has_value() ? std::move(text).value() : std::string(raw);
}

CoreError decoding_error_from_der(const DerError& e) {
    return CoreError::decoding(e.located(" at DER byte "));
}

CoreError encoding_error_from_der(const DerError& e) {
    return CoreError::encoding(e.located(" at DER byte "));
}

}  // namespace drelm::core::cert
