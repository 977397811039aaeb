// Building the PKCS#10 requests the system sends to another CA (subordinate CA enrolment).

#include "core/cert/builder.hpp"
#include "core/cert/csr.hpp"

namespace drelm::core::cert {

using base::Err;

namespace {

// One attribute value encoded on its own, so a failure can be named after its attribute.
template <typename Body>
base::Result<base::Bytes, CoreError> attribute_value(std::string_view label, Body&& body) {
    // The body reports nothing itself: what goes wrong while it writes is seen once, at finish(),
    // and gets the label in front there.
    der::Writer w;
    body(w);
    auto out = std::move(w).finish();
    if (!out.has_value()) return Err(CoreError::encoding(std::string(label) + ": " + out.error().description()));
    return std::move(out).value();
}

base::Result<base::Bytes, CoreError> extension_request_value(const CsrParams& params) {
    SubjectAltNames names;
    names.dns_names = params.dns_names;
    for (const auto& text : params.ip_addresses)
        if (auto ip = IpAddress::parse(text)) names.ip_addresses.push_back(*ip);
    // The bound is checked for each name before encoding: 65535 bytes pass, 65536 are refused.
    for (const auto& dns : names.dns_names)
        if (dns.size() > 0xFFFF) return Err(CoreError::encoding("SAN octet string: dNSName longer than 65535 bytes"));
    auto general_names = encode_general_names(names);
    if (!general_names.has_value())
        return Err(CoreError::encoding("SAN octet string: " + general_names.error().description()));
    return attribute_value("extensionRequest", [&](der::Writer& w) {
        // The false marks the extension as not critical. The encoded names are moved out here, so
        // this body can run only once, as attribute_value does.
        write_extensions(w, {Extension{oids::subject_alt_name, false, std::move(general_names).value()}});
    });
}

}  // namespace

// Encodes the parts first, then the request info, and signs last, because the signature covers the
// finished info bytes.
base::Result<base::Bytes, CoreError> build_csr_der(const CsrParams& params, const KeyPair& key) {
    const base::Bytes subject = DRELM_TRY(encode_name(params.subject));
    const base::Bytes public_key = DRELM_TRY(key.public_key_der());
    const AlgorithmId algorithm = key.algorithm();
    const base::Bytes spki = DRELM_TRY(build_spki(public_key, algorithm));

    // The order of insertion is not the order on the wire. challengePassword goes in before
    // unstructuredName, yet set_of has to write the members in DER order, since the decoder
    // refuses a request whose attributes are out of order.
    std::vector<std::pair<der::Oid, base::Bytes>> attributes;
    if (params.challenge_password)
        attributes.emplace_back(oids::challenge_password,
                                DRELM_TRY(attribute_value("challengePassword", [&](der::Writer& w) {
                                    w.utf8_string(*params.challenge_password);
                                })));
    if (params.unstructured_name)
        attributes.emplace_back(oids::unstructured_name,
                                DRELM_TRY(attribute_value("unstructuredName", [&](der::Writer& w) {
                                    // This one is an IA5String, which holds ASCII only; the other
                                    // two texts are written as UTF8String.
                                    w.ia5_string(*params.unstructured_name);
                                })));
    if (params.unstructured_address)
        attributes.emplace_back(oids::unstructured_address,
                                DRELM_TRY(attribute_value("unstructuredAddress", [&](der::Writer& w) {
                                    w.utf8_string(*params.unstructured_address);
                                })));
    // Without names the attribute is left out, rather than sent with an empty subjectAltName.
    if (!params.dns_names.empty() || !params.ip_addresses.empty())
        attributes.emplace_back(oids::extension_request, DRELM_TRY(extension_request_value(params)));

    der::Writer info;
    info.sequence([&] {
        // PKCS#10 version 1 is written as the INTEGER 0.
        info.integer(std::uint64_t{0});
        info.raw(subject);
        info.raw(spki);
        // Written even when there are no attributes, as a0 00: the decoder refuses a request
        // without this element.
        info.set_of(der::Tag::context(0, true), [&] {
            for (const auto& attribute : attributes) {
                info.sequence([&] {
                    info.oid(attribute.first);
                    info.set_of([&] { info.raw(attribute.second); });
                });
            }
        });
    });
    auto info_der = std::move(info).finish();
    if (!info_der.has_value()) return Err(encoding_error_from_der(info_der.error()));

    // The same info_der bytes are signed and then assembled. Encoding the info a second time for
    // the output would risk a signature over other bytes.
    const base::Bytes signature = DRELM_TRY(key.sign(info_der.value()));
    const base::Bytes algorithm_id = DRELM_TRY(certificate_signature_algorithm(algorithm));
    return assemble_signed(info_der.value(), algorithm_id, signature);
}

}  // namespace drelm::core::cert
