#include "core/cert/builder.hpp"

#include <fmt/format.h>

#include "core/cert/serial.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::cert {

using base::Err;

CertificateBuilder::CertificateBuilder(SubjectName subject_name, base::Bytes key, AlgorithmId key_algorithm)
    : serial(generate_serial_number()),
      subject(std::move(subject_name)),
      public_key(std::move(key)),
      algorithm(key_algorithm),
      validity(Validity::for_years(1)) {}

std::vector<der::Oid> server_auth_eku() { return {oids::kp_server_auth}; }

base::Result<base::Bytes, CoreError> certificate_signature_algorithm(AlgorithmId algorithm) {
    return algo::signature_algorithm_identifier(algorithm);
}

base::Result<base::Bytes, CoreError> build_spki(base::ByteView public_key, AlgorithmId algorithm) {
    auto decoded = decode_spki(public_key);
    if (decoded.has_value()) return base::Bytes(public_key.begin(), public_key.end());
    if (!algo::is_ml_dsa(algorithm) && !algo::is_slh_dsa(algorithm) && !algo::is_composite(algorithm))
        return Err(CoreError::decoding("SPKI decode: " + decoded.error().located(" at DER byte ")));
    der::Writer w;
    w.sequence([&] {
        w.sequence([&] { w.oid(algo::public_key_oid(algorithm)); });
        w.bit_string(public_key);
    });
    auto out = std::move(w).finish();
    if (!out.has_value()) return Err(encoding_error_from_der(out.error()));
    return std::move(out).value();
}

base::Result<base::Bytes, CoreError> assemble_signed(base::ByteView tbs_der, base::ByteView algorithm_der,
                                                     base::ByteView signature) {
    der::Writer w;
    w.sequence([&] {
        w.raw(tbs_der);
        w.raw(algorithm_der);
        w.bit_string(signature);
    });
    auto out = std::move(w).finish();
    if (!out.has_value()) return Err(CoreError::encoding("BitString: " + out.error().located(" at DER byte ")));
    return std::move(out).value();
}

namespace {

bool is_empty_name_der(base::ByteView der) { return der.size() == 2 && der[0] == 0x30 && der[1] == 0x00; }

// Appends one extension whose value came from a DER writer.
base::Result<void, CoreError> add(std::vector<Extension>& out, const der::Oid& oid, bool critical,
                                  base::Result<base::Bytes, der::DerError> value) {
    if (!value.has_value()) return Err(encoding_error_from_der(value.error()));
    out.push_back({oid, critical, std::move(value).value()});
    return {};
}

base::Result<base::Bytes, CoreError> subject_name_der(const CertificateBuilder& b) {
    if (b.subject_der) return *b.subject_der;
    return encode_name(b.subject);
}

}  // namespace

base::Result<std::vector<Extension>, CoreError> encode_extensions(const CertificateBuilder& b,
                                                                  base::ByteView spk_bits) {
    std::vector<Extension> out;
    if (b.basic_constraints)
        DRELM_TRY_VOID(add(out, oids::basic_constraints, b.basic_constraints->ca,
                           basic_constraints_value(*b.basic_constraints)));
    if (b.key_usage && !b.key_usage->empty())
        DRELM_TRY_VOID(add(out, oids::key_usage, true, key_usage_value(*b.key_usage)));
    if (b.extended_key_usage)
        DRELM_TRY_VOID(add(out, oids::ext_key_usage, false, ext_key_usage_value(*b.extended_key_usage)));
    if (b.include_subject_key_id)
        out.push_back({oids::subject_key_identifier, false, der::encode_element(der::tag::octet_string,
                                                                                key_identifier(spk_bits))});
    if (b.include_authority_key_id) {
        const base::Bytes id = b.authority_key_id ? *b.authority_key_id : key_identifier(spk_bits);
        DRELM_TRY_VOID(add(out, oids::authority_key_identifier, false, authority_key_identifier_value(id)));
    }
    if (b.subject_alt_names && !b.subject_alt_names->empty()) {
        const bool subject_empty = b.subject_der ? is_empty_name_der(*b.subject_der) : b.subject.empty();
        DRELM_TRY_VOID(add(out, oids::subject_alt_name, subject_empty, encode_general_names(*b.subject_alt_names)));
    }
    if (b.issuer_alt_names && !b.issuer_alt_names->empty())
        DRELM_TRY_VOID(add(out, oids::issuer_alt_name, false, encode_general_names(*b.issuer_alt_names)));
    if (!b.crl_distribution_urls.empty())
        DRELM_TRY_VOID(add(out, oids::crl_distribution_points, false,
                           distribution_points_value(b.crl_distribution_urls)));
    if (!b.freshest_crl_urls.empty())
        DRELM_TRY_VOID(add(out, oids::freshest_crl, false, distribution_points_value(b.freshest_crl_urls)));
    if (b.authority_info_access &&
        !(b.authority_info_access->ocsp_urls.empty() && b.authority_info_access->ca_issuer_urls.empty()))
        DRELM_TRY_VOID(add(out, oids::authority_info_access, false,
                           authority_info_access_value(*b.authority_info_access)));
    if (!b.subject_info_access.empty())
        DRELM_TRY_VOID(add(out, oids::subject_info_access, false, subject_info_access_value(b.subject_info_access)));
    if (b.certificate_policies && !b.certificate_policies->policy_information.empty())
        DRELM_TRY_VOID(add(out, oids::certificate_policies, false,
                           certificate_policies_value(*b.certificate_policies)));
    if (b.issuer_metadata)
        DRELM_TRY_VOID(add(out, oids::issuer_metadata, false, issuer_metadata_value(*b.issuer_metadata)));
    if (!b.policy_mappings.empty())
        DRELM_TRY_VOID(add(out, oids::policy_mappings, true, policy_mappings_value(b.policy_mappings)));
    if (b.name_constraints)
        DRELM_TRY_VOID(add(out, oids::name_constraints, true, name_constraints_value(*b.name_constraints)));
    if (b.policy_constraints)
        DRELM_TRY_VOID(add(out, oids::policy_constraints, true, policy_constraints_value(*b.policy_constraints)));
    if (b.inhibit_any_policy)
        DRELM_TRY_VOID(add(out, oids::inhibit_any_policy, true, inhibit_any_policy_value(*b.inhibit_any_policy)));
    if (b.no_rev_avail) out.push_back({oids::no_rev_avail, true, der::encode_element(der::tag::null, {})});
    return out;
}

base::Result<base::Bytes, CoreError> CertificateBuilder::tbs_certificate_der(AlgorithmId signature_algorithm) const {
    if (!(validity.not_before < validity.not_after))
        return Err(CoreError::encoding(
            fmt::format("Certificate validity: notBefore ({}) must be before notAfter ({}) (RFC 5280 §4.1.2.5)",
                        base::format_error_time(validity.not_before), base::format_error_time(validity.not_after))));
    const base::Bytes subject_bytes = DRELM_TRY(subject_name_der(*this));
    base::Bytes issuer_bytes;
    if (issuer_der)
        issuer_bytes = *issuer_der;
    else if (issuer)
        issuer_bytes = DRELM_TRY(encode_name(*issuer));
    else
        issuer_bytes = subject_bytes;

    const base::Bytes spki = DRELM_TRY(build_spki(public_key, algorithm));
    auto decoded_spki = decode_spki(spki);
    if (!decoded_spki.has_value()) return Err(encoding_error_from_der(decoded_spki.error()));
    const auto extensions = DRELM_TRY(encode_extensions(*this, decoded_spki->subject_public_key.bytes));
    const base::Bytes signature_id = DRELM_TRY(certificate_signature_algorithm(signature_algorithm));

    der::Writer w;
    w.sequence([&] {
        w.explicit_tag(0, [&] { w.integer(std::uint64_t{2}); });  // v3
        auto serial_written = write_serial(w, serial);
        if (!serial_written.has_value())
            w.fail(der::DerError(der::DerError::Kind::InvalidValue, std::nullopt, serial_written.error().detail()));
        w.raw(signature_id);
        w.raw(issuer_bytes);
        w.sequence([&] {
            write_x509_time(w, validity.not_before);
            write_x509_time(w, validity.not_after);
        });
        w.raw(subject_bytes);
        w.raw(spki);
        if (!extensions.empty()) w.explicit_tag(3, [&] { write_extensions(w, extensions); });
    });
    auto tbs = std::move(w).finish();
    if (!tbs.has_value()) return Err(encoding_error_from_der(tbs.error()));
    return std::move(tbs).value();
}

namespace {

template <typename SignFn>
base::Result<Certificate, CoreError> sign_template(const CertificateBuilder& b, AlgorithmId signature_algorithm,
                                                   SignFn&& sign) {
    const base::Bytes tbs = DRELM_TRY(b.tbs_certificate_der(signature_algorithm));
    const base::Bytes signature = DRELM_TRY(sign(base::ByteView(tbs)));
    const base::Bytes algorithm_id = DRELM_TRY(certificate_signature_algorithm(signature_algorithm));
    const base::Bytes der = DRELM_TRY(assemble_signed(tbs, algorithm_id, signature));
    return decode_certificate_der(der);
}

}  // namespace

base::Result<Certificate, CoreError> CertificateBuilder::sign_with_key(const KeyPair& key) const {
    return sign_template(*this, key.algorithm(), [&](base::ByteView tbs) { return key.sign(tbs); });
}

base::Result<Certificate, CoreError> CertificateBuilder::sign_with_ca(const CaSigner& signer) const {
    return sign_template(*this, signer.algorithm(), [&](base::ByteView tbs) { return signer.sign(tbs); });
}

base::Result<CertificateSummary, CoreError> CertificateBuilder::sign_to_summary(const KeyPair& key) const {
    Summary summary;
    summary.serial_hex = serial_to_hex(serial);
    summary.subject = "CN=" + subject.common_name;
    auto certificate = DRELM_TRY(sign_with_key(key));
    summary.der = std::move(certificate.der);
    return summary;
}

}  // namespace drelm::core::cert
