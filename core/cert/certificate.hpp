#pragma once
// A decoded X.509 certificate, its DER and PEM forms, X.509 times and key identifiers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "core/algo/core_error.hpp"
#include "core/cert/validity.hpp"
#include "core/cert/x509_types.hpp"
#include "core/der/pem.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::cert {

// An owned, decoded certificate. `der` is the certificate exactly as read or signed; the raw
// encodings of the issuer, subject and public key are kept beside their decoded forms so they
// can be copied byte for byte (issuer names of issued certificates and CRLs).
struct Certificate {
    base::Bytes der;
    base::Bytes tbs_der;
    int version = 3;            // 1, 2 or 3
    base::Bytes serial;         // INTEGER contents, two's complement
    AlgorithmIdentifier tbs_signature_algorithm;
    base::Bytes issuer_der;
    DistinguishedName issuer;
    Validity validity;
    base::Bytes subject_der;
    DistinguishedName subject;
    base::Bytes spki_der;
    SubjectPublicKeyInfo public_key_info;
    std::vector<Extension> extensions;
    AlgorithmIdentifier signature_algorithm;
    BitStringValue signature;

    // The extension of this type, or null.
    const Extension* find_extension(const der::Oid& oid) const;
    // The serial as lower-case hexadecimal of its magnitude (a leading sign byte 00 dropped).
    std::string serial_hex() const;
};

// Decodes a DER certificate (strict DER; nothing may follow it). Failures are
// `CoreError::Decoding` "{description} at DER byte {offset}". An extension type given more than
// once is refused unless `repeated` keeps every occurrence.
base::Result<Certificate, CoreError> decode_certificate_der(
    base::ByteView der, RepeatedExtensions repeated = RepeatedExtensions::Refuse);
// The certificate's DER; a certificate without an encoding is `CoreError::Encoding`.
base::Result<base::Bytes, CoreError> encode_certificate_der(const Certificate& certificate);
// PEM with the label "CERTIFICATE": 64-character Base64 lines, each ended by CR LF.
base::Result<std::string, CoreError> certificate_to_pem(const Certificate& certificate);
// The same for DER bytes; `options` gives other line ends where a peer expects them.
std::string certificate_der_to_pem(base::ByteView der, const der::PemOptions& options = der::pem_crlf);

// X.509 Time of a UTC point: UTCTime before 2050, GeneralizedTime from 2050 on, whole seconds.
base::Result<base::Bytes, CoreError> x509_time(base::UtcTime time);
void write_x509_time(der::Writer& w, base::UtcTime time);

// The key identifier of a public key: the first 20 bytes of SHA-256 over the subjectPublicKey
// bits (the BIT STRING contents without the unused-bits byte).
base::Bytes key_identifier(base::ByteView subject_public_key_bits);

// The key identifier that certificates issued under this one must name in their
// authorityKeyIdentifier: the certificate's own subjectKeyIdentifier when it carries one (a CA
// certificate from another CA may use another method, such as SHA-1), else key_identifier of its
// public key.
base::Bytes certificate_key_identifier(const Certificate& certificate);

// algo::public_key_bits of a decoded SubjectPublicKeyInfo: the exact bit length of an RSA
// modulus, the size of a named curve, 256 for Ed25519 and 456 for Ed448; nothing for keys
// without such a size or that cannot be read.
std::optional<std::uint32_t> public_key_bits(const SubjectPublicKeyInfo& spki);

// SHA-256 of the bytes.
base::Bytes sha256(base::ByteView bytes);

}  // namespace drelm::core::cert
