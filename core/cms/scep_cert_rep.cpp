/*
 * Builds the signed CertRep message that answers a SCEP request. Data moves inside out: the issued
 * certificate becomes a certs-only bundle, its digest goes into the signed attributes, the
 * signature over those goes into a SignerInfo, and everything is wrapped in a ContentInfo.
 * Finished parts are kept as DER and copied in unchanged, so the bytes that were hashed or signed
 * are the ones sent. A failed step ends the build with an error, so no partial reply is returned.
 */
#include "core/cms/scep_cert_rep.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "core/cms/certs_only_pkcs7.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::cms {
namespace {

constexpr std::size_t kSenderNonceLength = 16;

std::string der_fault(const der::DerError& e) { return e.located(" at DER byte "); }

// Members of a SET OF in DER order (ascending by encoding); equal members are refused.
base::Result<std::vector<base::ByteView>, ScepError> der_ordered(std::vector<base::ByteView> members,
                                                                 std::string_view step) {
    // Compares byte by byte from the front, tag and length included, so of two members with the
    // same tag a shorter one such as 30 0B comes before 30 0D whatever follows.
    auto less = [](base::ByteView a, base::ByteView b) { return std::ranges::lexicographical_compare(a, b); };
    std::sort(members.begin(), members.end(), less);
    // Equal members are neighbours after the sort, so comparing each one with its predecessor
    // finds every duplicate. An empty or single-member list skips the loop.
    for (std::size_t i = 1; i < members.size(); ++i) {
        if (std::ranges::equal(members[i - 1], members[i]))
            return base::Err(ScepError::invalid_cms(std::string(step) + "SET OF contains duplicate"));
    }
    return members;
}

// The members are views, so their buffers must live until this returns. `tag` lets the same code
// write a plain SET and a [0] IMPLICIT one, and `step` goes in front of errors to show which set
// failed.
base::Result<base::Bytes, ScepError> encode_set(der::Tag tag, std::vector<base::ByteView> members,
                                                std::string_view step) {
    // The order has to be settled before writing, since the loop below copies the members with
    // raw() as they come. The spare 8 bytes hold the header: one tag byte and at most five length
    // bytes.
    const auto ordered = DRELM_TRY(der_ordered(std::move(members), step));
    std::size_t total = 8;
    for (base::ByteView m : ordered) total += m.size();
    der::Writer w(total);
    w.constructed(tag, [&](der::Writer& w) {
        for (base::ByteView m : ordered) w.raw(m);
    });
    auto out = std::move(w).finish();
    if (!out) return base::Err(ScepError::invalid_cms(std::string(step) + der_fault(out.error())));
    return std::move(out).value();
}

base::Result<base::Bytes, ScepError> algorithm_identifier(const der::Oid& oid) {
    der::Writer w;
    w.sequence([&](der::Writer& w) { w.oid(oid); });
    auto out = std::move(w).finish();
    if (!out) return base::Err(ScepError::from_der_error(out.error()));
    return std::move(out).value();
}

// Only tests that the bytes decode as a certificate. The decoded form is dropped, and the caller
// goes on with the original bytes, so the certificate is sent exactly as it was passed in.
base::Result<void, ScepError> check_certificate(base::ByteView der) {
    auto decoded = cert::decode_certificate_der(der, cert::RepeatedExtensions::Keep);
    if (!decoded) return base::Err(ScepError::invalid_cms(decoded.error().to_string()));
    return {};
}

}  // namespace

// The order of the steps matters: the content must be final before its digest, the attributes
// complete before they are signed, and the signature present before the SignerInfo is written.
base::Result<base::Bytes, ScepError> build_cert_rep(const CertRepInput& input, const CertRepSigner& signer) {
    // Every status other than Success takes the other branch throughout: no content, no CA or
    // issued certificate, and pkiStatus "2". That includes Pending.
    const bool success = input.status == PkiStatus::Success;

    // 1. A fresh senderNonce for every reply.
    base::Bytes sender_nonce(kSenderNonceLength);
    // RAND_bytes reports success with 1 alone. On any other result the buffer may not be random,
    // so the reply is refused rather than sent with a guessable nonce.
    if (RAND_bytes(sender_nonce.data(), static_cast<int>(sender_nonce.size())) != 1)
        return base::Err(ScepError::crypto("random generator failed"));

    // 2. The content: the certs-only SignedData of the issued certificate, or nothing.
    base::Bytes content;
    if (success) {
        // The later steps dereference issued_certificate without another test when `success` is
        // set, so this check has to stay ahead of them.
        if (!input.issued_certificate) return base::Err(ScepError::crypto("missing issued cert"));
        DRELM_TRY_VOID(check_certificate(*input.issued_certificate));
        auto inner = build_certs_only_pkcs7({base::Bytes(input.issued_certificate->begin(), input.issued_certificate->end())});
        if (!inner) return base::Err(ScepError::invalid_cms("inner ContentInfo: " + der_fault(inner.error())));
        content = std::move(inner).value();
    }
    // Used twice, in the contentType attribute and in encapContentInfo. CMS requires the two to
    // match, so both must keep reading this one variable.
    const der::Oid& content_type = success ? scep_oid::id_signed_data : scep_oid::id_data;

    // 3. and 4. The signed attributes.
    const base::Bytes digest = cert::sha256(content);
    // The order of the pushes does not matter, because encode_set sorts the encoded attributes
    // before they are signed.
    std::vector<base::Bytes> attributes;
    attributes.push_back(DRELM_TRY(oid_attribute(scep_oid::content_type, content_type)));
    attributes.push_back(DRELM_TRY(octet_string_attribute(scep_oid::message_digest, digest)));
    attributes.push_back(DRELM_TRY(printable_string_attribute(scep_oid::message_type, message_type_text(ScepMessageType::CertRep))));
    attributes.push_back(DRELM_TRY(printable_string_attribute(
        scep_oid::pki_status, success ? pki_status_text(PkiStatus::Success) : pki_status_text(PkiStatus::Failure))));
    attributes.push_back(DRELM_TRY(printable_string_attribute(scep_oid::transaction_id, input.transaction_id)));
    attributes.push_back(DRELM_TRY(octet_string_attribute(scep_oid::recipient_nonce, input.recipient_nonce)));
    attributes.push_back(DRELM_TRY(octet_string_attribute(scep_oid::sender_nonce, sender_nonce)));
    // Depends on fail_info alone, not on the status; without a value the attribute is left out
    // entirely.
    if (input.fail_info)
        attributes.push_back(DRELM_TRY(printable_string_attribute(scep_oid::fail_info, fail_info_code(*input.fail_info))));
    // These views point into `attributes`, so nothing may be added to or removed from that vector
    // until the set is encoded.
    std::vector<base::ByteView> attribute_views(attributes.begin(), attributes.end());
    // 5. The signature covers the attribute SET under its universal tag; in the SignerInfo the same
    // bytes stand under [0] IMPLICIT.
    base::Bytes signed_attributes = DRELM_TRY(encode_set(der::tag::set, std::move(attribute_views), "attr insert: "));
    // Has to run while the first byte is still the SET tag 0x31. A verifier puts that tag back
    // before it checks the signature, so signing after the change below would give a signature
    // that does not verify.
    auto signature = signer.key_pair.sign(signed_attributes);
    if (!signature) return base::Err(ScepError::crypto(signature.error().to_string()));
    // Both tags are one byte long, so replacing 0x31 with 0xA0 leaves the length and the contents
    // as they were signed.
    signed_attributes[0] = 0xA0;

    // 6. The certificates: the RA's, the CA's unless it is the RA's, the issued one unless it is either.
    std::vector<base::ByteView> certificates{signer.certificate.der};
    // Stays empty on a failure reply or without a CA certificate; the comparison with the issued
    // certificate below tests for that first.
    std::optional<base::ByteView> ca;
    if (success && input.ca_certificate && !input.ca_certificate->empty()) {
        DRELM_TRY_VOID(check_certificate(*input.ca_certificate));
        ca = *input.ca_certificate;
        // Leaving out repeats is needed, not just tidy: encode_set refuses a set with two equal
        // members. When the CA signs its own replies, RA and CA are the same certificate and a
        // success reply carries two certificates, not three.
        if (!std::ranges::equal(*ca, signer.certificate.der)) certificates.push_back(*ca);
    }
    if (success) {
        base::ByteView issued = *input.issued_certificate;
        if (!std::ranges::equal(issued, signer.certificate.der) && !(ca && std::ranges::equal(issued, *ca)))
            certificates.push_back(issued);
    }
    // This set is sorted by encoding, unlike the certs-only bundle inside the content, which keeps
    // the given order. The signer's certificate can therefore stand anywhere in it.
    const base::Bytes certificate_set =
        DRELM_TRY(encode_set(der::Tag::context(0, true), std::move(certificates), "cert insert: "));

    // These bytes appear twice in the message, in the SignerInfo and in the outer
    // digestAlgorithms, and so name the same digest in both places.
    const base::Bytes sha256_identifier = DRELM_TRY(algorithm_identifier(scep_oid::id_sha256));
    const base::Bytes signature_identifier = DRELM_TRY(algorithm_identifier(scep_oid::sha256_with_rsa));

    der::Writer signer_info_writer(signature->size() + signed_attributes.size() + signer.certificate.issuer_der.size() + 128);
    signer_info_writer.sequence([&](der::Writer& w) {
        w.integer(1);
        w.sequence([&](der::Writer& w) {  // issuerAndSerialNumber
            // The issuer name is already DER and is copied as it is. Together with the serial it
            // tells the receiver which certificate in the set belongs to the signing key.
            w.raw(signer.certificate.issuer_der);
            w.integer_twos_complement(signer.certificate.serial);
        });
        w.raw(sha256_identifier);
        // The attributes under their [0] tag now; apart from that first byte they are what was
        // signed.
        w.raw(signed_attributes);
        w.raw(signature_identifier);
        w.octet_string(*signature);
    });
    auto signer_info = std::move(signer_info_writer).finish();
    if (!signer_info) return base::Err(ScepError::invalid_cms("signature OctetString: " + der_fault(signer_info.error())));

    // Each of these two sets has one member, so no duplicate can occur and encode_set only adds
    // the header.
    const base::Bytes digest_algorithms = DRELM_TRY(encode_set(der::tag::set, {sha256_identifier}, "digest_algs insert: "));
    const base::Bytes signer_infos = DRELM_TRY(encode_set(der::tag::set, {*signer_info}, "signer_infos insert: "));

    // 7. The outer ContentInfo.
    der::Writer w(content.size() + certificate_set.size() + signer_infos.size() + 128);
    w.sequence([&](der::Writer& w) {
        w.oid(scep_oid::id_signed_data);
        w.explicit_tag(0, [&](der::Writer& w) {
            w.sequence([&](der::Writer& w) {
                w.integer(1);
                w.raw(digest_algorithms);
                w.sequence([&](der::Writer& w) {
                    w.oid(content_type);
                    // The digest above was taken over `content` alone, without the OCTET STRING
                    // header written here, as CMS requires. On failure the field is left out and
                    // the digest is that of zero bytes.
                    if (success) w.explicit_tag(0, [&](der::Writer& w) { w.octet_string(content); });
                });
                w.raw(certificate_set);
                w.raw(signer_infos);
            });
        });
    });
    auto out = std::move(w).finish();
    if (!out) return base::Err(ScepError::invalid_cms("OctetString: " + der_fault(out.error())));
    return std::move(out).value();
}

}  // namespace drelm::core::cms
