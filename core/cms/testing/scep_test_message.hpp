/*
 * Assembles a CMS SignedData by hand with the DER writer, so that a test can leave out or damage
 * one part while the rest stays consistent. The attributes are collected and encoded first, that
 * encoding is signed, and only then is the outer structure written around the content, the
 * certificate and the finished signature.
 */
#pragma once
// PKIOperation bodies for tests and benchmarks: a SignedData over a request, with the SCEP
// attributes a test chooses, signed by a given key and certificate, and ways to spoil each part.

#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/certificate.hpp"
#include "core/cms/scep_attributes.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::cms::testing {

struct TestPkiMessage {
    base::Bytes content;                           // the eContent octets (a request's DER)
    std::vector<base::Bytes> scep_attributes;      // Attribute DERs beside contentType and messageDigest
    // Needed whenever with_signer_info is true, even if with_certificate is false, because the
    // SignerInfo takes its issuer and serial from here. signer_key is needed in the same case;
    // without a SignerInfo both may stay null.
    const cert::Certificate* signer_certificate = nullptr;
    const algo::KeyPair* signer_key = nullptr;
    bool with_signer_info = true;
    bool with_certificate = true;
    bool spoil_signature = false;                  // flips a bit of the signature
    bool spoil_digest = false;                     // messageDigest of other bytes
};

inline base::Bytes build_test_pki_message(const TestPkiMessage& m) {
    // Works on a copy, to which the two standard attributes are added. Nothing is filtered, so a
    // test that supplies its own contentType gets two of them.
    std::vector<base::Bytes> attributes = m.scep_attributes;
    attributes.push_back(oid_attribute(scep_oid::content_type, scep_oid::id_data).value());
    // Only the hashed copy grows by a zero byte; the embedded content stays as it is. As the wrong
    // digest is in place before signing, the signature still matches the attributes and just the
    // digest comparison fails.
    base::Bytes digested = m.content;
    if (m.spoil_digest) digested.push_back(0);
    attributes.push_back(octet_string_attribute(scep_oid::message_digest, cert::sha256(digested)).value());
    der::Writer attrs_writer;
    attrs_writer.set_of([&](der::Writer& w) {
        for (const auto& a : attributes) w.raw(a);
    });
    base::Bytes signed_attrs = std::move(attrs_writer).finish().value();
    base::Bytes signature;
    if (m.with_signer_info) {
        signature = m.signer_key->sign(signed_attrs).value();
        // Flips the lowest bit of the middle byte, for example index 128 of a 256-byte signature,
        // and leaves the length unchanged.
        if (m.spoil_signature) signature[signature.size() / 2] ^= 0x01;
    }
    // CMS signs the attributes under the SET OF tag 0x31 but carries them as [0] IMPLICIT, tag
    // 0xA0. Only the first byte differs, so the length and contents are reused. This must come
    // after signing, or the signature would cover the wrong tag.
    signed_attrs[0] = 0xA0;

    der::Writer w;
    w.sequence([&](der::Writer& w) {
        w.oid(scep_oid::id_signed_data);
        w.explicit_tag(0, [&](der::Writer& w) {
            w.sequence([&](der::Writer& w) {
                w.integer(1);
                w.set_of([&](der::Writer& w) { w.sequence([&](der::Writer& w) { w.oid(scep_oid::id_sha256); }); });
                w.sequence([&](der::Writer& w) {
                    w.oid(scep_oid::id_data);
                    w.explicit_tag(0, [&](der::Writer& w) { w.octet_string(m.content); });
                });
                // When this is skipped, the SignerInfo below still names the certificate by issuer
                // and serial, but a verifier finds no match in the message.
                if (m.with_certificate && m.signer_certificate != nullptr)
                    w.constructed(der::Tag::context(0, true), [&](der::Writer& w) { w.raw(m.signer_certificate->der); });
                w.set_of([&](der::Writer& w) {
                    // Returning here leaves an empty SET OF, so the field is still present and the
                    // message has zero signers.
                    if (!m.with_signer_info) return;
                    w.sequence([&](der::Writer& w) {
                        w.integer(1);
                        w.sequence([&](der::Writer& w) {
                            w.raw(m.signer_certificate->issuer_der);
                            w.integer_twos_complement(m.signer_certificate->serial);
                        });
                        w.sequence([&](der::Writer& w) { w.oid(scep_oid::id_sha256); });
                        w.raw(signed_attrs);
                        w.raw(m.signer_key->signature_algorithm_identifier());
                        w.octet_string(signature);
                    });
                });
            });
        });
    });
    return std::move(w).finish().value();
}

}  // namespace drelm::core::cms::testing
