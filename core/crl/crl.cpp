/*
 * Builds signed certificate revocation lists. Both build_crl overloads reduce their signer to a
 * Signing value and hand it to build, which checks the parameters, encodes the part to be signed,
 * signs it, wraps it with algorithm and signature, and derives the PEM text from the result.
 * Failures come back as CoreError from the step that met them, so no partial list is returned. The
 * small public functions at the end are the encoding pieces that the build path itself uses.
 */
#include "core/crl/crl.hpp"

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "core/cert/certificate.hpp"
#include "core/cert/extensions.hpp"
#include "core/cert/x509_types.hpp"
#include "core/der/pem.hpp"

namespace drelm::core::crl {

using base::Err;
using cert::oids::authority_key_identifier;
namespace oids = cert::oids;

namespace {

// Allows for an issuer clock that runs ahead of this one: a thisUpdate 300 seconds in the future
// passes, 301 seconds does not.
constexpr std::int64_t kMaxClockSkewSeconds = 300;
constexpr std::int64_t kNextUpdateSeconds = 7 * 86'400;

// Runs before anything is encoded or signed, and the first rule broken decides the error. Optional
// values that are absent skip their rule.
base::Result<void, CoreError> check_params(const CrlParams& p) {
    // Equal numbers are refused too: after 5, another 5 fails and 6 passes. Without a previous
    // number any value is accepted.
    if (p.previous_crl_number && p.crl_number <= *p.previous_crl_number)
        return Err(CoreError::encoding(fmt::format(
            "CRL number {} must be greater than previous CRL number {} (RFC 5280 §5.2.3)", p.crl_number,
            *p.previous_crl_number)));
    if (p.only_contains_user_certs && p.only_contains_ca_certs)
        return Err(CoreError::encoding(
            "IDP onlyContainsUserCerts and onlyContainsCACerts cannot both be TRUE (RFC 5280 §5.2.5)"));
    // Read once, so that the comparison and the error text use the same moment.
    const base::UtcTime now = base::UtcTime::now();
    if (p.this_update > now + std::chrono::seconds(kMaxClockSkewSeconds))
        return Err(CoreError::encoding(fmt::format("CRL thisUpdate ({}) is in the future (now: {})",
                                                   base::format_error_time(p.this_update),
                                                   base::format_error_time(now))));
    // A nextUpdate equal to thisUpdate is refused, since the list would have no period of
    // validity.
    if (p.next_update && !(*p.next_update > p.this_update))
        return Err(CoreError::encoding(fmt::format("CRL nextUpdate ({}) must be later than thisUpdate ({})",
                                                   base::format_error_time(*p.next_update),
                                                   base::format_error_time(p.this_update))));
    // CRLReason runs from 0 to 10 with 7 left unused; any other code names no reason a relying
    // party can act on.
    for (const auto& entry : p.entries)
        if (entry.reason && (*entry.reason == 7 || *entry.reason > 10))
            return Err(CoreError::encoding(fmt::format(
                "CRL entry reason code {} is not a CRLReason value (RFC 5280 §5.3.1)", *entry.reason)));
    return {};
}

// Writes one X.509 Extension. The value callback must write to the same writer w, because its
// output lands inside the OCTET STRING opened here.
void extension(der::Writer& w, const der::Oid& oid, bool critical, const std::function<void()>& value) {
    w.sequence([&] {
        w.oid(oid);
        // The critical flag defaults to FALSE, and DER forbids encoding a default, so a
        // non-critical extension has no BOOLEAN at all.
        if (critical) w.boolean(true);
        // The contents are nested DER, but an OCTET STRING must have the primitive tag, so the
        // constructed bit is cleared although the nesting helper is used.
        w.constructed(der::tag::octet_string.as_constructed(false), [&] { value(); });
    });
}

void write_entry(der::Writer& w, const CrlEntry& entry) {
    w.sequence([&] {
        w.integer_unsigned(entry.serial);
        crl_time(w, entry.revocation_date);
        // The extensions field is optional but may not be an empty SEQUENCE, so an entry with none
        // of the three ends after its date.
        if (!entry.reason && !entry.invalidity_date && !entry.certificate_issuer) return;
        w.sequence([&] {
            if (entry.reason)
                extension(w, oids::crl_reason, false, [&] { w.enumerated(*entry.reason); });
            if (entry.invalidity_date)
                extension(w, oids::invalidity_date, false, [&] { w.generalized_time(*entry.invalidity_date); });
            if (entry.certificate_issuer)
                extension(w, oids::certificate_issuer, true, [&] {
                    // GeneralNames with a single directoryName. Its [4] tag is explicit because
                    // Name is a CHOICE, which cannot be tagged implicitly.
                    w.sequence([&] {
                        w.explicit_tag(4, [&] { cert::write_subject_name(w, *entry.certificate_issuer); });
                    });
                });
        });
    });
}

// The URL bytes are copied unchecked; encode_tbs_cert_list has already refused anything outside
// ASCII for both URLs that reach this point.
void write_uri_distribution_point_name(der::Writer& w, std::uint32_t tag_number, const std::string& url) {
    // [n] DistributionPointName { fullName [0] GeneralNames { uniformResourceIdentifier [6] } }
    w.constructed(der::Tag::context(tag_number, true), [&] {
        w.constructed(der::Tag::context(0, true), [&] { w.implicit(6, base::as_bytes(url)); });
    });
}

// What build needs from a signer, so that a bare key pair and a certificate authority share one
// path. The sign callbacks capture their key or authority by reference, so a Signing must not
// outlive the build_crl call that made it.
struct Signing {
    AlgorithmId algorithm;
    // Goes into the authority key identifier when the parameters don't carry one.
    base::Bytes key_id;
    std::function<base::Result<base::Bytes, CoreError>(base::ByteView)> sign;
};

// Produces the exact bytes that get signed. The field order is fixed by the TBSCertList syntax,
// and the fallible lookups are done before the writer is started.
base::Result<base::Bytes, CoreError> encode_tbs_cert_list(const CrlParams& p, const Signing& s) {
    const base::Bytes signature_id = DRELM_TRY(crl_signature_algorithm(s.algorithm));
    // Ready-made issuer DER wins over the structured name, because relying parties match the CRL
    // issuer to the CA's subject and re-encoding could change string types.
    const base::Bytes issuer = p.issuer_der ? *p.issuer_der : DRELM_TRY(encode_name_der(p.issuer));
    // IA5String holds 7-bit characters only. The cast matters where char is signed: the byte 0xC3,
    // which begins a UTF-8 "é", would otherwise be negative and slip past the comparison.
    for (const auto& url : {p.freshest_crl_url, p.issuing_distribution_point_url})
        if (url)
            for (char c : *url)
                if (static_cast<unsigned char>(c) >= 0x80)
                    return Err(CoreError::encoding("invalid IA5String value in URL: " + *url));

    der::Writer w;
    w.sequence([&] {
        w.integer(std::uint64_t{1});  // v2
        w.raw(signature_id);
        w.raw(issuer);
        crl_time(w, p.this_update);
        if (p.next_update) crl_time(w, *p.next_update);
        // With nothing revoked the list is left out entirely, as the syntax does not allow an
        // empty one.
        if (!p.entries.empty()) {
            w.sequence([&] {
                // The given order is kept. In an indirect CRL it carries meaning: an entry without
                // a certificate issuer inherits the one from the entries before it.
                for (const auto& entry : p.entries) write_entry(w, entry);
            });
        }
        w.explicit_tag(0, [&] {
            w.sequence([&] {
                extension(w, oids::crl_number, false, [&] { w.integer(p.crl_number); });
                extension(w, authority_key_identifier, false, [&] {
                    w.sequence([&] { w.implicit(0, p.authority_key_id ? *p.authority_key_id : s.key_id); });
                });
                // The extension is written only when it has something to say, since an empty
                // issuing distribution point is not permitted. It is critical because a relying
                // party that ignored it could take a partial list for a complete one.
                if (p.only_contains_user_certs || p.only_contains_ca_certs || p.indirect_crl ||
                    p.issuing_distribution_point_url) {
                    extension(w, oids::issuing_distribution_point, true, [&] {
                        w.sequence([&] {
                            if (p.issuing_distribution_point_url)
                                write_uri_distribution_point_name(w, 0, *p.issuing_distribution_point_url);
                            // DER encodes TRUE as 0xFF. The implicit tags replace the BOOLEAN tag,
                            // so only this content byte is supplied, and false flags are omitted
                            // as defaults.
                            static constexpr std::uint8_t kTrue[] = {0xFF};
                            if (p.only_contains_user_certs) w.implicit(1, kTrue);
                            if (p.only_contains_ca_certs) w.implicit(2, kTrue);
                            if (p.indirect_crl) w.implicit(4, kTrue);
                        });
                    });
                }
                if (p.freshest_crl_url) {
                    extension(w, oids::freshest_crl, false, [&] {
                        // The outer SEQUENCE is the list of distribution points, the inner one its
                        // single member.
                        w.sequence([&] { w.sequence([&] { write_uri_distribution_point_name(w, 0, *p.freshest_crl_url); }); });
                    });
                }
            });
        });
    });
    // Encoding errors from the nested callbacks surface here, as none of them returns a result of
    // its own.
    auto out = std::move(w).finish();
    if (!out.has_value()) return Err(cert::encoding_error_from_der(out.error()));
    return std::move(out).value();
}

// The signature is made over tbs, and the same bytes are embedded unchanged; encoding them again
// in between could invalidate it.
base::Result<SignedCrl, CoreError> build(CrlParams params, const Signing& signing) {
    DRELM_TRY_VOID(check_params(params));
    const base::Bytes tbs = DRELM_TRY(encode_tbs_cert_list(params, signing));
    const base::Bytes signature = DRELM_TRY(signing.sign(tbs));
    SignedCrl crl;
    crl.der = DRELM_TRY(encode_certificate_list(tbs, signature, signing.algorithm));
    // The text ends right after the closing dashes, without a final newline.
    crl.pem = "-----BEGIN X509 CRL-----\n" + pem_body_lines(crl.der) + "\n-----END X509 CRL-----";
    crl.crl_number = params.crl_number;
    crl.entry_count = params.entries.size();
    crl.this_update = params.this_update;
    crl.next_update = params.next_update;
    return crl;
}

}  // namespace

// Counts from the current time, not from this_update: with a this_update of yesterday the list
// spans eight days. This overload moves the object out, so it suits chained calls on a temporary.
CrlParams CrlParams::with_next_update_in_7_days() && {
    next_update = base::UtcTime::now() + std::chrono::seconds(kNextUpdateSeconds);
    return std::move(*this);
}

// Leaves the original untouched by running the moving overload on a copy.
CrlParams CrlParams::with_next_update_in_7_days() const& {
    CrlParams copy = *this;
    return std::move(copy).with_next_update_in_7_days();
}

// Sets both the readable issuer and its original DER; the encoder uses the latter. next_update is
// not set here, so a caller who wants one adds it, for instance with with_next_update_in_7_days.
CrlParams CrlParams::for_authority(const cert::CertificateAuthority& authority, std::uint64_t crl_number,
                                   base::UtcTime this_update) {
    CrlParams p;
    p.issuer = cert::subject_name_from_rdns(authority.certificate().subject);
    p.issuer_der = authority.certificate().subject_der;
    p.authority_key_id = authority.key_id();
    p.crl_number = crl_number;
    p.this_update = this_update;
    return p;
}

// The issuer comes entirely from the parameters, as a bare key has no name to offer.
base::Result<SignedCrl, CoreError> build_crl(CrlParams params, const KeyPair& key) {
    // The key identifier of the signing key: the subjectPublicKey bits of its SPKI, or the raw
    // key where the key pair gives one (ML-DSA, SLH-DSA).
    const base::Bytes public_key = DRELM_TRY(key.public_key_der());
    auto spki = cert::decode_spki(public_key);
    const base::Bytes key_id =
        cert::key_identifier(spki.has_value() ? base::ByteView(spki->subject_public_key.bytes) : base::ByteView(public_key));
    return build(std::move(params),
                 Signing{key.algorithm(), key_id, [&](base::ByteView tbs) { return key.sign(tbs); }});
}

// Replaces any issuer_der the caller set with the authority's own subject, so the list cannot name
// a different issuer than the one signing. A key identifier given by the caller is kept.
base::Result<SignedCrl, CoreError> build_crl(CrlParams params, const cert::CertificateAuthority& authority) {
    params.issuer_der = authority.certificate().subject_der;
    if (!params.authority_key_id) params.authority_key_id = authority.key_id();
    return build(std::move(params), Signing{authority.algorithm(), authority.key_id(),
                                            [&](base::ByteView tbs) { return authority.signer().sign(tbs); }});
}

// thisUpdate, nextUpdate and the revocation dates share this one encoding; the invalidity date
// calls generalized_time directly instead.
void crl_time(der::Writer& w, base::UtcTime time) { w.time(time); }

base::Bytes crl_time(base::UtcTime time) {
    der::Writer w;
    crl_time(w, time);
    // A time alone always encodes.
    return std::move(w).finish().value();
}

base::Result<base::Bytes, CoreError> encode_name_der(const cert::SubjectName& name) { return cert::encode_name(name); }

// Used for the identifier inside the signed part and for the one beside the signature, which must
// be identical for the list to be valid.
base::Result<base::Bytes, CoreError> crl_signature_algorithm(AlgorithmId algorithm) {
    return algo::crl_signature_algorithm_identifier(algorithm);
}

// The algorithm must be the one already encoded in tbs_der; the two are not compared here.
base::Result<base::Bytes, CoreError> encode_certificate_list(base::ByteView tbs_der, base::ByteView signature,
                                                             AlgorithmId algorithm) {
    const base::Bytes signature_id = DRELM_TRY(crl_signature_algorithm(algorithm));
    return cert::assemble_signed(tbs_der, signature_id, signature);
}

// Returns the body without the BEGIN and END lines, which build adds itself.
std::string pem_body_lines(base::ByteView der) { return der::pem_body(der, der::pem_crl); }

void push_der_length(base::Bytes& out, std::size_t length) { der::append_length(out, length); }

}  // namespace drelm::core::crl
