#include "core/cert/csr.hpp"

#include "core/der/pem.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::cert {

using base::Err;
using der::DerError;

namespace {

base::Result<Attribute, DerError> read_attribute(const der::Element& member) {
    der::Reader on(member.encoding, member.offset);
    auto seq = DRELM_TRY(on.read_sequence());
    Attribute a;
    a.type = DRELM_TRY(seq.read_oid());
    auto values = DRELM_TRY(seq.read_set_of(der::SetOrder::Sort));
    DRELM_TRY_VOID(seq.expect_end());
    a.values.reserve(values.size());
    for (const auto& v : values) a.values.push_back(AnyValue::from_element(v));
    return a;
}

// The one value of an extensionRequest attribute must be Extensions whose subjectAltName, if
// present, is well-formed GeneralNames: everything that later reads the requested names then
// sees the same names, and none can hide behind an encoding that one reader skips.
base::Result<void, DerError> check_extension_request(const der::Element& member) {
    der::Reader on(member.encoding, member.offset);
    auto seq = DRELM_TRY(on.read_sequence());
    DRELM_TRY(seq.read_oid());
    const std::size_t set_at = seq.offset();
    auto values = DRELM_TRY(seq.read_set_of(der::SetOrder::Sort));
    if (values.size() != 1)
        return Err(DerError(DerError::Kind::Malformed, set_at, "malformed ASN.1 DER value for SET"));
    const der::Element* value_element = &values.front();
    der::Reader ext_reader(value_element->encoding, value_element->offset);
    auto extensions = DRELM_TRY(read_extensions(ext_reader, true));
    for (const auto& e : extensions) {
        if (e.oid != oids::subject_alt_name) continue;
        // Find where the value lies, for error positions.
        der::Reader walk(value_element->encoding, value_element->offset);
        auto list = DRELM_TRY(walk.read_sequence());
        while (!list.empty()) {
            auto ext = DRELM_TRY(list.read_sequence());
            auto oid = DRELM_TRY(ext.read_oid());
            if (ext.peek_is(der::tag::boolean)) DRELM_TRY(ext.read_boolean());
            auto octets = DRELM_TRY(ext.read(der::tag::octet_string));
            if (oid == oids::subject_alt_name) {
                DRELM_TRY(decode_general_names(octets.contents(), octets.contents_offset()));
                break;
            }
        }
    }
    return {};
}

base::Result<CertificationRequest, DerError> read_request(base::ByteView input) {
    auto top = DRELM_TRY(der::Reader::open(input));
    auto outer_element = DRELM_TRY(top.read(der::tag::sequence));
    DRELM_TRY_VOID(top.expect_end());
    auto outer = outer_element.reader();

    CertificationRequest request;
    auto info = DRELM_TRY(outer.read_sequence());
    request.signature_algorithm = DRELM_TRY(read_algorithm_identifier(outer));
    request.signature = DRELM_TRY(read_bit_string_value(outer));
    DRELM_TRY_VOID(outer.expect_end());

    auto version = DRELM_TRY(info.read(der::tag::integer));
    auto version_contents = DRELM_TRY(der::decode_integer_contents(version));
    if (version_contents.size() != 1 || version_contents[0] != 0)
        return Err(DerError(DerError::Kind::Malformed, version.offset, "malformed ASN.1 DER value for INTEGER"));
    request.info.subject = DRELM_TRY(read_name(info));
    request.info.public_key_info = DRELM_TRY(read_spki(info));

    const der::Tag attributes_tag = der::Tag::context(0, true);
    if (info.empty())
        return Err(DerError(DerError::Kind::Malformed, info.offset(),
                            "malformed ASN.1 DER value for " + der::Tag::context(0, false).name()));
    auto members = DRELM_TRY(info.read_set_of(attributes_tag, der::SetOrder::Sort));
    DRELM_TRY_VOID(info.expect_end());
    bool seen_extension_request = false;
    for (const auto& member : members) {
        auto attribute = DRELM_TRY(read_attribute(member));
        if (attribute.type == oids::extension_request) {
            if (seen_extension_request)
                return Err(DerError(DerError::Kind::Malformed, member.offset,
                                    "malformed ASN.1 DER value for SEQUENCE"));
            seen_extension_request = true;
            DRELM_TRY_VOID(check_extension_request(member));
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
    for (const auto& a : info.attributes) {
        if (a.type != oids::extension_request || a.values.size() != 1) continue;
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
