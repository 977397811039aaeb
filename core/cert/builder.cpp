/*
 * Turns a certificate template into signed X.509 DER together with the decoded record of what was
 * written. Both signing methods go through `sign_template`: `write_tbs` checks the validity,
 * settles names, key and extensions and writes the bytes to be signed; the names are then put in
 * decoded form, the signer signs, and `assemble_signed` joins the parts. A CA can attach one
 * shared `IssuerParts` to its templates, whose ready-made encodings replace fresh work only where
 * they equal what the template asks for. Errors inside a DER writer surface when it is finished,
 * and each step returns its failure to the caller.
 */
#include "core/cert/builder.hpp"

#include <fmt/format.h>

#include "core/cert/serial.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::cert {

using base::Err;

// The key bytes are stored unchecked; a key that cannot be used is reported only when `write_tbs`
// decodes it. The serial is drawn here, so signing the same template twice repeats it.
CertificateBuilder::CertificateBuilder(SubjectName subject_name, base::Bytes key, AlgorithmId key_algorithm)
    : serial(generate_serial_number()),
      subject(std::move(subject_name)),
      public_key(std::move(key)),
      algorithm(key_algorithm),
      validity(Validity::for_years(1)) {}

// `key_validity` is not examined here either: a reversed or empty period is refused when the
// template is encoded.
CertificateBuilder::CertificateBuilder(SubjectName subject_name, base::Bytes key, AlgorithmId key_algorithm,
                                       Validity key_validity)
    : serial(generate_serial_number()),
      subject(std::move(subject_name)),
      public_key(std::move(key)),
      algorithm(key_algorithm),
      validity(key_validity) {}

std::vector<der::Oid> server_auth_eku() { return {oids::kp_server_auth}; }

// Both `IssuerParts::make` and `write_tbs` get the identifier here, so the prepared bytes and
// freshly made ones agree for the same algorithm.
base::Result<base::Bytes, CoreError> certificate_signature_algorithm(AlgorithmId algorithm) {
    return algo::signature_algorithm_identifier(algorithm);
}

namespace {

// The signature AlgorithmIdentifier of `algorithm` as written and as the record holds it.
base::Result<AlgorithmIdentifier, CoreError> decoded_signature_id(base::ByteView der) {
    der::Reader reader(der);
    auto decoded = read_algorithm_identifier(reader);
    // These bytes come from our own encoder, so failing to read them back counts as an encoding
    // error. `decode_given_name`, whose input comes from the template, reports a decoding error
    // instead.
    if (!decoded.has_value()) return Err(encoding_error_from_der(decoded.error()));
    return std::move(decoded).value();
}

}  // namespace

base::Result<std::shared_ptr<const IssuerParts>, CoreError> IssuerParts::make(base::Bytes name_der,
                                                                             DistinguishedName name,
                                                                             base::Bytes key_id,
                                                                             AlgorithmId signature_algorithm,
                                                                             std::string ca_id) {
    auto parts = std::make_shared<IssuerParts>();
    // Has to run before `key_id` is moved into the parts below; afterwards the parameter no longer
    // holds the identifier.
    auto aki = authority_key_identifier_value(key_id);
    if (!aki.has_value()) return Err(encoding_error_from_der(aki.error()));
    parts->authority_key_id_value = std::move(aki).value();
    parts->signature_id_der = DRELM_TRY(certificate_signature_algorithm(signature_algorithm));
    parts->signature_id = DRELM_TRY(decoded_signature_id(parts->signature_id_der));
    parts->signature_algorithm = signature_algorithm;
    parts->name_der = std::move(name_der);
    parts->name = std::move(name);
    parts->key_id = std::move(key_id);
    parts->metadata = IssuerMetadata::create(std::move(ca_id));
    // The time belongs to a single certificate, not to the CA. It is cleared before the JSON is
    // prepared, so the shared text carries no time and `encode_extensions` supplies each
    // template's own.
    parts->metadata.issued_at.clear();
    parts->metadata_json = parts->metadata.json_around_issued_at();
    // Handing out a pointer to const is what lets many templates share one instance without
    // locking.
    return std::shared_ptr<const IssuerParts>(std::move(parts));
}

namespace {

// A raw ML-DSA, SLH-DSA or composite public key under its algorithm's identifier; any other key
// that is not a SubjectPublicKeyInfo (`not_spki` says why) is refused.
base::Result<base::Bytes, CoreError> wrap_raw_public_key(base::ByteView public_key, AlgorithmId algorithm,
                                                         const der::DerError& not_spki) {
    if (!algo::is_ml_dsa(algorithm) && !algo::is_slh_dsa(algorithm) && !algo::is_composite(algorithm))
        return Err(CoreError::decoding("SPKI decode: " + not_spki.located(" at DER byte ")));
    der::Writer w(public_key.size() + 32);
    w.sequence([&] {
        // The AlgorithmIdentifier holds the OID alone: these key types take no parameters, not
        // even a NULL.
        w.sequence([&] { w.oid(algo::public_key_oid(algorithm)); });
        w.bit_string(public_key);
    });
    auto out = std::move(w).finish();
    if (!out.has_value()) return Err(encoding_error_from_der(out.error()));
    return std::move(out).value();
}

}  // namespace

// Tries the bytes as a SubjectPublicKeyInfo first, and `algorithm` matters only if that fails. The
// decoding error is passed on so that a refusal can say where the bytes stopped making sense.
base::Result<base::Bytes, CoreError> build_spki(base::ByteView public_key, AlgorithmId algorithm) {
    auto decoded = decode_spki(public_key);
    if (decoded.has_value()) return base::Bytes(public_key.begin(), public_key.end());
    return wrap_raw_public_key(public_key, algorithm, decoded.error());
}

// The signed part goes in byte for byte, never re-encoded, since the signature covers exactly
// those bytes. `algorithm_der` must equal the identifier inside `tbs_der`, because X.509 requires
// the two to match; `sign_template` passes the same bytes for both.
base::Result<base::Bytes, CoreError> assemble_signed(base::ByteView tbs_der, base::ByteView algorithm_der,
                                                     base::ByteView signature) {
    der::Writer w(tbs_der.size() + algorithm_der.size() + signature.size() + 16);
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

// 30 00 is a SEQUENCE of length zero, a Name with no attributes. DER has just one encoding for it,
// so comparing two bytes is enough.
bool is_empty_name_der(base::ByteView der) { return der.size() == 2 && der[0] == 0x30 && der[1] == 0x00; }

// Appends one extension whose value came from a DER writer.
base::Result<void, CoreError> add(std::vector<Extension>& out, const der::Oid& oid, bool critical,
                                  base::Result<base::Bytes, der::DerError> value) {
    if (!value.has_value()) return Err(encoding_error_from_der(value.error()));
    out.push_back({oid, critical, std::move(value).value()});
    return {};
}

}  // namespace

// The order of the blocks is the order in the certificate, so moving one changes the signed bytes.
// `spk_bits` is the key inside the BIT STRING, not the whole SubjectPublicKeyInfo; hashing the
// latter would give different key identifiers.
base::Result<std::vector<Extension>, CoreError> encode_extensions(const CertificateBuilder& b,
                                                                  base::ByteView spk_bits) {
    std::vector<Extension> out;
    out.reserve(10);  // room for the eight or nine extensions the system's certificates carry
    if (b.basic_constraints)
        DRELM_TRY_VOID(add(out, oids::basic_constraints, b.basic_constraints->ca,
                           basic_constraints_value(*b.basic_constraints)));
    // An empty set is skipped because a keyUsage extension must have at least one bit set.
    if (b.key_usage && !b.key_usage->empty())
        DRELM_TRY_VOID(add(out, oids::key_usage, true, key_usage_value(*b.key_usage)));
    if (b.extended_key_usage)
        DRELM_TRY_VOID(add(out, oids::ext_key_usage, false, ext_key_usage_value(*b.extended_key_usage)));
    // The key's own identifier is hashed once, also when both key identifiers name it.
    base::Bytes own_key_id;
    // With both switches on and no `authority_key_id`, one hash serves both extensions. With the
    // subject identifier switched off and an authority identifier given, nothing is hashed.
    if (b.include_subject_key_id || (b.include_authority_key_id && !b.authority_key_id))
        own_key_id = key_identifier(spk_bits);
    if (b.include_subject_key_id)
        out.push_back({oids::subject_key_identifier, false, der::encode_element(der::tag::octet_string, own_key_id)});
    if (b.include_authority_key_id) {
        const base::Bytes& authority_key_id = b.authority_key_id ? *b.authority_key_id : own_key_id;
        // The prepared value is taken only if it names the same key. A template whose
        // `authority_key_id` was changed after the CA filled it in gets a freshly encoded one.
        if (b.issuer_parts && authority_key_id == b.issuer_parts->key_id)
            out.push_back({oids::authority_key_identifier, false, b.issuer_parts->authority_key_id_value});
        else
            DRELM_TRY_VOID(add(out, oids::authority_key_identifier, false,
                               authority_key_identifier_value(authority_key_id)));
    }
    if (b.subject_alt_names && !b.subject_alt_names->empty()) {
        // With an empty subject the alternative names are the only identity, and RFC 5280 then
        // requires them to be critical. Emptiness is judged on `subject_der` when set, because
        // that is the name actually written.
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
    // An object with both lists empty would give an empty SEQUENCE, which the syntax forbids, so
    // the extension is left out.
    if (b.authority_info_access &&
        !(b.authority_info_access->ocsp_urls.empty() && b.authority_info_access->ca_issuer_urls.empty()))
        DRELM_TRY_VOID(add(out, oids::authority_info_access, false,
                           authority_info_access_value(*b.authority_info_access)));
    if (!b.subject_info_access.empty())
        DRELM_TRY_VOID(add(out, oids::subject_info_access, false, subject_info_access_value(b.subject_info_access)));
    if (b.certificate_policies && !b.certificate_policies->policy_information.empty())
        DRELM_TRY_VOID(add(out, oids::certificate_policies, false,
                           certificate_policies_value(*b.certificate_policies)));
    if (b.issuer_metadata) {
        // The shared JSON fits only if all but the time is equal; the template's own `issued_at`
        // is then set into it. Any other difference makes the record be written out in full.
        if (b.issuer_parts && b.issuer_metadata->same_but_time(b.issuer_parts->metadata))
            DRELM_TRY_VOID(add(out, oids::issuer_metadata, false,
                               issuer_metadata_value(b.issuer_parts->metadata_json, b.issuer_metadata->issued_at)));
        else
            DRELM_TRY_VOID(add(out, oids::issuer_metadata, false, issuer_metadata_value(*b.issuer_metadata)));
    }
    if (!b.policy_mappings.empty())
        DRELM_TRY_VOID(add(out, oids::policy_mappings, true, policy_mappings_value(b.policy_mappings)));
    if (b.name_constraints)
        DRELM_TRY_VOID(add(out, oids::name_constraints, true, name_constraints_value(*b.name_constraints)));
    if (b.policy_constraints)
        DRELM_TRY_VOID(add(out, oids::policy_constraints, true, policy_constraints_value(*b.policy_constraints)));
    // Tests presence, not value: 0 is a meaningful setting, forbidding anyPolicy at once, and must
    // still be written.
    if (b.inhibit_any_policy)
        DRELM_TRY_VOID(add(out, oids::inhibit_any_policy, true, inhibit_any_policy_value(*b.inhibit_any_policy)));
    if (b.no_rev_avail) out.push_back({oids::no_rev_avail, true, der::encode_element(der::tag::null, {})});
    return out;
}

namespace {

// Writes the TBSCertificate of a template into `c.tbs_der` and fills in the fields of `c` that
// it determines: all but the issuer and subject in decoded form, the outer encoding and the
// signature. Returns the signature AlgorithmIdentifier DER, held by the template's issuer parts
// or else by `signature_id_storage`.
base::Result<base::ByteView, CoreError> write_tbs(const CertificateBuilder& b, AlgorithmId signature_algorithm,
                                                  Certificate& c, base::Bytes& signature_id_storage) {
    // The comparison is strict, so a period whose two ends are equal is refused as well. It comes
    // first, before any encoding work is done.
    if (!(b.validity.not_before < b.validity.not_after))
        return Err(CoreError::encoding(
            fmt::format("Certificate validity: notBefore ({}) must be before notAfter ({}) (RFC 5280 §4.1.2.5)",
                        base::format_error_time(b.validity.not_before), base::format_error_time(b.validity.not_after))));
    // Must be settled before the issuer, because the self-signed case below copies it.
    c.subject_der = b.subject_der ? *b.subject_der : DRELM_TRY(encode_name(b.subject));
    if (b.issuer_der)
        c.issuer_der = *b.issuer_der;
    else if (b.issuer)
        c.issuer_der = DRELM_TRY(encode_name(*b.issuer));
    else
        c.issuer_der = c.subject_der;

    // Bytes that are a SubjectPublicKeyInfo already are decoded once (or not at all when the
    // template holds them decoded); a raw key is wrapped first.
    if (b.public_key_info) {
        // With a decoded key at hand the bytes are copied without a check. The key identifiers
        // come from the decoded form, so one that did not belong to `public_key` would put a wrong
        // identifier in the certificate.
        c.spki_der = b.public_key;
        c.public_key_info = *b.public_key_info;
    } else {
        auto spki = decode_spki(b.public_key);
        if (spki.has_value()) {
            c.spki_der = b.public_key;
        } else {
            c.spki_der = DRELM_TRY(wrap_raw_public_key(b.public_key, b.algorithm, spki.error()));
            // The wrapped key is decoded again because the record and the key identifiers need its
            // parts, not only its DER.
            spki = decode_spki(c.spki_der);
            if (!spki.has_value()) return Err(encoding_error_from_der(spki.error()));
        }
        c.public_key_info = std::move(spki).value();
    }
    // Needs the decoded key from the step above, as the key identifiers are hashes of its bits.
    c.extensions = DRELM_TRY(encode_extensions(b, c.public_key_info.subject_public_key.bytes));
    base::ByteView signature_id;
    // The parts describe the CA's signer. If the template is signed with another algorithm, their
    // identifier would contradict the signature, so a new one is made.
    if (b.issuer_parts && b.issuer_parts->signature_algorithm == signature_algorithm) {
        signature_id = b.issuer_parts->signature_id_der;
        c.tbs_signature_algorithm = b.issuer_parts->signature_id;
    } else {
        // The returned view points into this buffer, so the caller owns it and must keep it alive
        // and unchanged while using the view.
        signature_id_storage = DRELM_TRY(certificate_signature_algorithm(signature_algorithm));
        signature_id = signature_id_storage;
        c.tbs_signature_algorithm = DRELM_TRY(decoded_signature_id(signature_id));
    }
    // The record holds the human version number, while the DER counts from zero: version 3 is
    // written as INTEGER 2 below.
    c.version = 3;
    // X.509 times carry no fractions of a second. A start of 12:00:05.7 is recorded as 12:00:05,
    // as a reader of the certificate would see it.
    c.validity = {b.validity.not_before.floor_seconds(), b.validity.not_after.floor_seconds()};

    std::size_t extensions_size = 0;
    // An estimate for the writer, not an exact count: two values of 10 and 32 bytes give 34 + 56 =
    // 90.
    for (const auto& e : c.extensions) extensions_size += e.value.size() + 24;
    der::Writer w(c.issuer_der.size() + c.subject_der.size() + c.spki_der.size() + extensions_size + 128);
    w.sequence([&] {
        w.explicit_tag(0, [&] { w.integer(std::uint64_t{2}); });  // v3
        const std::size_t serial_at = w.size();  // the record keeps the INTEGER's contents as written
        // The lambda cannot return an error, so a refused serial is handed to the writer and comes
        // out of `finish` below as the failure of the whole encoding.
        auto serial_written = write_serial(w, b.serial);
        if (!serial_written.has_value())
            w.fail(der::DerError(der::DerError::Kind::InvalidValue, std::nullopt, serial_written.error().detail()));
        if (w.ok()) {
            // Reads back the element just written, starting at its tag. DER puts a zero byte
            // before a positive integer whose top bit is set, so a serial of 80 is written as 02
            // 02 00 80, and the record follows the written form rather than `b.serial`.
            der::Reader serial_element(w.bytes().subspan(serial_at));
            if (auto contents = serial_element.read_integer_bytes(); contents.has_value())
                c.serial.assign(contents->begin(), contents->end());
        }
        // This field sits inside the signed bytes, so the choice of algorithm is itself covered by
        // the signature.
        w.raw(signature_id);
        w.raw(c.issuer_der);
        w.sequence([&] {
            write_x509_time(w, b.validity.not_before);
            write_x509_time(w, b.validity.not_after);
        });
        w.raw(c.subject_der);
        w.raw(c.spki_der);
        // The [3] wrapper is left out altogether when there are no extensions, because an empty
        // list is not valid there.
        if (!c.extensions.empty()) w.explicit_tag(3, [&] { write_extensions(w, c.extensions); });
    });
    auto tbs = std::move(w).finish();
    if (!tbs.has_value()) return Err(encoding_error_from_der(tbs.error()));
    c.tbs_der = std::move(tbs).value();
    return signature_id;
}

// A pre-encoded name of the template, decoded.
base::Result<DistinguishedName, CoreError> decode_given_name(base::ByteView der) {
    auto decoded = decode_name(der);
    if (!decoded.has_value()) return Err(decoding_error_from_der(decoded.error()));
    return std::move(decoded).value();
}

// Signs a template. The certificate record is filled in from what was written rather than by
// decoding the result; pre-encoded names are decoded before anything is signed.
template <typename SignFn>
base::Result<Certificate, CoreError> sign_template(const CertificateBuilder& b, AlgorithmId signature_algorithm,
                                                   SignFn&& sign) {
    Certificate c;
    // Declared here so that it outlives `signature_id`, which may point into it until
    // `assemble_signed` has copied the bytes.
    base::Bytes signature_id_storage;
    const base::ByteView signature_id = DRELM_TRY(write_tbs(b, signature_algorithm, c, signature_id_storage));
    if (b.subject_der)
        c.subject = DRELM_TRY(decode_given_name(*b.subject_der));
    else
        c.subject = written_distinguished_name(b.subject);
    // This chain must follow the same precedence as the one in `write_tbs`: `issuer_der`, then
    // `issuer`, then the subject. Otherwise the record would name another issuer than the DER
    // does. The CA's decoded name is reused only when the encoded bytes are identical.
    if (b.issuer_der && b.issuer_parts && *b.issuer_der == b.issuer_parts->name_der)
        c.issuer = b.issuer_parts->name;
    else if (b.issuer_der)
        c.issuer = DRELM_TRY(decode_given_name(*b.issuer_der));
    else if (b.issuer)
        c.issuer = written_distinguished_name(*b.issuer);
    else
        c.issuer = c.subject;
    base::Bytes signature = DRELM_TRY(sign(base::ByteView(c.tbs_der)));
    // Runs before the signature is moved into the record below, since it still needs those bytes.
    c.der = DRELM_TRY(assemble_signed(c.tbs_der, signature_id, signature));
    c.signature_algorithm = c.tbs_signature_algorithm;
    // The 0 is the count of unused bits: signatures are whole bytes, matching the BIT STRING
    // written by `assemble_signed`.
    c.signature = BitStringValue{std::move(signature), 0};
    return c;
}

}  // namespace

// Runs the same encoding step as signing, with the serial fixed at construction, so the bytes
// match. Pre-encoded names are not decoded on this path, so a malformed one passes here and is
// refused only on signing.
base::Result<base::Bytes, CoreError> CertificateBuilder::tbs_certificate_der(AlgorithmId signature_algorithm) const {
    Certificate c;
    base::Bytes signature_id_storage;
    DRELM_TRY_VOID(write_tbs(*this, signature_algorithm, c, signature_id_storage));
    return std::move(c.tbs_der);
}

// The signature algorithm comes from `key`; the template's `algorithm` describes the key being
// certified. The two differ when, say, an ML-DSA key signs a certificate for a P-256 key.
base::Result<Certificate, CoreError> CertificateBuilder::sign_with_key(const KeyPair& key) const {
    return sign_template(*this, key.algorithm(), [&](base::ByteView tbs) { return key.sign(tbs); });
}

// The signer contributes only its algorithm and the signature. The issuer name and
// `authority_key_id` must already be set in the template, or the certificate names its own subject
// and key as the issuer's.
base::Result<Certificate, CoreError> CertificateBuilder::sign_with_ca(const CaSigner& signer) const {
    return sign_template(*this, signer.algorithm(), [&](base::ByteView tbs) { return signer.sign(tbs); });
}

// The hexadecimal serial is made from the template's magnitude, not from the INTEGER contents in
// the record. Of the signed certificate only the DER is kept.
base::Result<CertificateSummary, CoreError> CertificateBuilder::sign_to_summary(const KeyPair& key) const {
    Summary summary;
    summary.serial_hex = serial_to_hex(serial);
    summary.subject = "CN=" + subject.common_name;
    auto certificate = DRELM_TRY(sign_with_key(key));
    summary.der = std::move(certificate.der);
    return summary;
}

}  // namespace drelm::core::cert
