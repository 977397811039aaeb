#include "core/cert/csr.hpp"

#include <algorithm>

#include "core/der/pem.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::cert {

using base::Err;
using der::DerError;

namespace {

// The attributes that carry the extensions a request asks for: PKCS#9's extensionRequest and
// the Microsoft attribute of the same syntax, which Windows clients send and AD CS honours. Both
// are read, so a name cannot reach a CA that reads one while the policy here reads the other.
bool is_extension_request(const der::Oid& type) {
    return type == oids::extension_request || type == oids::ms_extension_request;
}

// One attribute as read: the record, and for an extension request the elements of its value set
// and where that set starts, for check_extension_request.
struct ReadAttribute {
    Attribute attribute;
    std::vector<der::Element> values;
    std::size_t set_at = 0;
};

base::Result<ReadAttribute, DerError> read_attribute(const der::Element& member) {
    der::Reader on(member.encoding, member.offset);
    auto seq = DRELM_TRY(on.read_sequence());
    ReadAttribute read;
    Attribute& a = read.attribute;
    a.type = DRELM_TRY(seq.read_oid());
    read.set_at = seq.offset();
    auto values = DRELM_TRY(seq.read_set_of(der::SetOrder::Strict));
    DRELM_TRY_VOID(seq.expect_end());
    a.values.reserve(values.size());
    // An extension request is checked in full by check_extension_request; other values by the
    // strict walk.
    const bool validate = !is_extension_request(a.type);
    for (const auto& v : values) {
        if (validate) DRELM_TRY_VOID(der::validate_element(v));
        a.values.push_back(AnyValue::from_element(v));
    }
    if (!validate) read.values = std::move(values);
    return read;
}

// The one value of an extension-request attribute must be Extensions, each extnValue exactly one
// DER value the strict walk accepts, and a subjectAltName well-formed GeneralNames: everything
// that later reads the requested names then sees the same names, and none can hide behind an
// encoding that one reader skips. Returns the value.
base::Result<der::Element, DerError> check_extension_request(const ReadAttribute& read) {
    if (read.values.size() != 1)
        return Err(DerError(DerError::Kind::Malformed, read.set_at, "malformed ASN.1 DER value for SET"));
    const der::Element& value = read.values.front();
    der::Reader structure(value.encoding, value.offset);
    DRELM_TRY_VOID(check_extensions(structure, true));
    // The same list again, now with the place of each value for error positions.
    der::Reader walk(value.encoding, value.offset);
    auto list = DRELM_TRY(walk.read_sequence());
    while (!list.empty()) {
        auto ext = DRELM_TRY(list.read_sequence());
        auto oid = DRELM_TRY(ext.read_oid());
        if (ext.peek_is(der::tag::boolean)) DRELM_TRY(ext.read_boolean());
        auto octets = DRELM_TRY(ext.read(der::tag::octet_string));
        // GeneralNames are decoded in full, which checks more than the strict walk.
        if (oid == oids::subject_alt_name) {
            DRELM_TRY(decode_general_names(octets.contents(), octets.contents_offset()));
            continue;
        }
        der::Reader inner(octets.contents(), octets.contents_offset());
        DRELM_TRY_VOID(der::validate_element(DRELM_TRY(inner.read_element())));
        DRELM_TRY_VOID(inner.expect_end());
    }
    return value;
}

base::Result<CertificationRequest, DerError> read_request(base::ByteView input) {
    auto top = DRELM_TRY(der::Reader::open(input));
    auto outer_element = DRELM_TRY(top.read(der::tag::sequence));
    DRELM_TRY_VOID(top.expect_end());
    auto outer = outer_element.reader();

    // Values of a known universal type are checked by the strict reader wherever they stand:
    // the typed reads check theirs, and what is held as it is (algorithm parameters, subject and
    // attribute values) passes the strict walk where it is read.
    CertificationRequest request;
    auto info = DRELM_TRY(outer.read_sequence());
    request.signature_algorithm = DRELM_TRY(read_algorithm_identifier(outer, true));
    request.signature = DRELM_TRY(read_bit_string_value(outer));
    DRELM_TRY_VOID(outer.expect_end());

    auto version = DRELM_TRY(info.read(der::tag::integer));
    auto version_contents = DRELM_TRY(der::decode_integer_contents(version));
    if (version_contents.size() != 1 || version_contents[0] != 0)
        return Err(DerError(DerError::Kind::Malformed, version.offset, "malformed ASN.1 DER value for INTEGER"));
    request.info.subject = DRELM_TRY(read_name(info, NameReading::Requested));
    request.info.public_key_info = DRELM_TRY(read_spki(info, true));

    const der::Tag attributes_tag = der::Tag::context(0, true);
    if (info.empty())
        return Err(DerError(DerError::Kind::Malformed, info.offset(),
                            "malformed ASN.1 DER value for " + der::Tag::context(0, false).name()));
    auto members = DRELM_TRY(info.read_set_of(attributes_tag, der::SetOrder::Strict));
    DRELM_TRY_VOID(info.expect_end());
    std::vector<der::Oid> seen;              // extension-request types met so far
    std::optional<der::Element> requested;  // the value of the first of them
    request.info.attributes.reserve(members.size());
    for (const auto& member : members) {
        auto read = DRELM_TRY(read_attribute(member));
        Attribute& attribute = read.attribute;
        if (is_extension_request(attribute.type)) {
            if (std::find(seen.begin(), seen.end(), attribute.type) != seen.end())
                return Err(DerError(DerError::Kind::Malformed, member.offset,
                                    "malformed ASN.1 DER value for SEQUENCE"));
            seen.push_back(attribute.type);
            auto value = DRELM_TRY(check_extension_request(read));
            if (requested && !std::ranges::equal(requested->encoding, value.encoding))
                return Err(DerError(DerError::Kind::Malformed, member.offset,
                                    "extensionRequest and the Microsoft extension request (" +
                                        oids::ms_extension_request.to_string() + ") ask for different extensions"));
            requested = value;
        }
        request.info.attributes.push_back(std::move(attribute));
    }
    request.der.assign(input.begin(), input.end());
    return request;
}

}  // namespace

base::Result<CertificationRequest, CoreError> CertificationRequest::from_der(base::ByteView der) {
    auto request = read_request(der);
    if (!request.has_value()) return Err(CoreError::invalid_csr(request.error().located(" at DER byte ")));
    return std::move(request).value();
}

base::Result<base::Bytes, DerError> CertificationRequest::encode_info() const {
    der::Writer w;
    w.sequence([&] {
        w.integer(std::uint64_t{0});
        write_name(w, info.subject);
        info.public_key_info.write(w);
        w.set_of(der::Tag::context(0, true), [&] {
            for (const auto& a : info.attributes) {
                w.sequence([&] {
                    w.oid(a.type);
                    w.set_of([&] {
                        for (const auto& v : a.values) v.write(w);
                    });
                });
            }
        });
    });
    return std::move(w).finish();
}

std::vector<Extension> CertificationRequest::requested_extensions() const {
    // Decoding let through no two extension-request attributes that differ: the first is the one.
    for (const auto& a : info.attributes) {
        if (!is_extension_request(a.type) || a.values.size() != 1) continue;
        const base::Bytes encoded = a.values.front().encoding();
        der::Reader r(encoded);
        auto extensions = read_extensions(r, true);
        if (extensions.has_value()) return std::move(extensions).value();
    }
    return {};
}

SubjectAltNames CertificationRequest::requested_subject_alt_names() const {
    for (const auto& e : requested_extensions()) {
        if (e.oid != oids::subject_alt_name) continue;
        auto names = decode_general_names(e.value);
        if (names.has_value()) return std::move(names).value();
    }
    return {};
}

std::string subject_common_name(const DistinguishedName& subject) {
    for (const auto& rdn : subject)
        for (const auto& atv : rdn)
            if (atv.type == oids::common_name) return attribute_value_text(atv.value);
    return {};
}

std::vector<std::string> csr_san_dns_names(const CertificationRequest& request) {
    return request.requested_subject_alt_names().dns_names;
}

std::vector<std::string> csr_san_dns_names(base::ByteView csr_der) {
    auto request = CertificationRequest::from_der(csr_der);
    if (!request.has_value()) return {};
    return csr_san_dns_names(request.value());
}

std::string csr_der_to_pem(base::ByteView der) {
    return der::pem_encode("CERTIFICATE REQUEST", der, der::pem_crlf);
}

base::Bytes der_length_bytes(std::size_t length) {
    base::Bytes out;
    der::append_length(out, length);
    return out;
}

}  // namespace drelm::core::cert
