/*
 * Decodes DER certificates into owned records and derives from them the stored DER, PEM text, key
 * identifiers and key sizes. read_certificate splits the outer SEQUENCE first, then walks the TBS
 * fields through one forward-moving reader, so its reads must stay in encoding order. Its errors
 * carry byte offsets, which decode_certificate_der turns into a CoreError. The remaining functions
 * work on a decoded record or on plain bytes; the one thing kept between calls is the digest
 * implementation in sha256.
 */
#include "core/cert/certificate.hpp"

#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "core/algo/spki.hpp"
#include "core/der/pem.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::cert {

using base::Err;
using der::DerError;

// The pointer leads into `extensions`, so it holds only while the certificate lives and that
// vector is unchanged. When repeated extensions were kept, the first one wins.
const Extension* Certificate::find_extension(const der::Oid& oid) const {
    for (const auto& e : extensions)
        if (e.oid == oid) return &e;
    return nullptr;
}

std::string Certificate::serial_hex() const {
    // The size check keeps the last byte: 00 8F gives "8f", while a serial of zero still gives
    // "00" and not an empty text.
    base::ByteView magnitude = serial;
    while (magnitude.size() > 1 && magnitude[0] == 0) magnitude = magnitude.subspan(1);
    return base::hex_encode(magnitude);
}

namespace {

base::Bytes copy(base::ByteView v) { return base::Bytes(v.begin(), v.end()); }

// The raw element and its decoded Name.
base::Result<DistinguishedName, DerError> read_raw_name(der::Reader& r, base::Bytes& raw) {
    // The element is taken whole because read_name expects the SEQUENCE header too. Starting the
    // second reader at the element's own offset keeps error positions relative to the whole input.
    auto e = DRELM_TRY(r.read(der::tag::sequence));
    raw = copy(e.encoding);
    der::Reader on(e.encoding, e.offset);
    return read_name(on);
}

base::Result<Certificate, DerError> read_certificate(base::ByteView input, RepeatedExtensions repeated) {
    auto top = DRELM_TRY(der::Reader::open(input));
    auto outer_element = DRELM_TRY(top.read(der::tag::sequence));
    DRELM_TRY_VOID(top.expect_end());
    auto outer = outer_element.reader();

    Certificate c;
    c.der = copy(outer_element.encoding);
    // The TBS is only set aside here. The outer algorithm and signature are read before its
    // contents, so an error in them is reported ahead of one inside the TBS.
    auto tbs_element = DRELM_TRY(outer.read(der::tag::sequence));
    c.tbs_der = copy(tbs_element.encoding);
    c.signature_algorithm = DRELM_TRY(read_algorithm_identifier(outer));
    c.signature = DRELM_TRY(read_bit_string_value(outer));
    DRELM_TRY_VOID(outer.expect_end());

    auto tbs = tbs_element.reader();
    // An absent [0] field means v1. A written number is one below the version: 2 gives version 3.
    c.version = 1;
    const std::size_t version_at = tbs.offset();
    if (auto v = DRELM_TRY(tbs.read_optional_explicit(0))) {
        auto number = DRELM_TRY(v->read_u64());
        DRELM_TRY_VOID(v->expect_end());
        // v1 is the DEFAULT and must be left out; only v2 and v3 may be written.
        if (number != 1 && number != 2)
            return Err(DerError(DerError::Kind::Malformed, version_at, "malformed ASN.1 DER value for INTEGER"));
        c.version = static_cast<int>(number) + 1;
    }
    c.serial = copy(DRELM_TRY(tbs.read_integer_bytes()));
    c.tbs_signature_algorithm = DRELM_TRY(read_algorithm_identifier(tbs));
    c.issuer = DRELM_TRY(read_raw_name(tbs, c.issuer_der));
    {
        auto validity = DRELM_TRY(tbs.read_sequence());
        c.validity.not_before = DRELM_TRY(validity.read_time());
        c.validity.not_after = DRELM_TRY(validity.read_time());
        DRELM_TRY_VOID(validity.expect_end());
    }
    c.subject = DRELM_TRY(read_raw_name(tbs, c.subject_der));
    {
        auto spki_element = DRELM_TRY(tbs.read(der::tag::sequence));
        c.spki_der = copy(spki_element.encoding);
        der::Reader on(spki_element.encoding, spki_element.offset);
        c.public_key_info = DRELM_TRY(read_spki(on));
    }
    // The identifiers' values are dropped; only their presence counts, since a v1 certificate may
    // not carry them. The offset is taken before either read, so the error points to where they
    // start.
    const std::size_t unique_ids_at = tbs.offset();
    const bool issuer_uid = DRELM_TRY(tbs.read_optional(der::Tag::context(1, false))).has_value();
    const bool subject_uid = DRELM_TRY(tbs.read_optional(der::Tag::context(2, false))).has_value();
    if ((issuer_uid || subject_uid) && c.version < 2)
        return Err(DerError(DerError::Kind::Malformed, unique_ids_at,
                            "malformed ASN.1 DER value for CONTEXT-SPECIFIC [1] (primitive)"));
    // Extensions belong to v3 alone, and nothing may follow the list inside its [3] wrapper.
    const std::size_t extensions_at = tbs.offset();
    if (auto ext = DRELM_TRY(tbs.read_optional_explicit(3))) {
        if (c.version != 3)
            return Err(DerError(DerError::Kind::Malformed, extensions_at,
                                "malformed ASN.1 DER value for CONTEXT-SPECIFIC [3] (constructed)"));
        c.extensions = DRELM_TRY(read_extensions(*ext, false, repeated));
        DRELM_TRY_VOID(ext->expect_end());
    }
    // This also catches optional fields out of order: a [1] placed after [2] is passed over by the
    // reads above and is still unread here.
    DRELM_TRY_VOID(tbs.expect_end());
    return c;
}

}  // namespace

base::Result<Certificate, CoreError> decode_certificate_der(base::ByteView der, RepeatedExtensions repeated) {
    auto c = read_certificate(der, repeated);
    if (!c.has_value()) return Err(decoding_error_from_der(c.error()));
    return std::move(c).value();
}

base::Result<base::Bytes, CoreError> encode_certificate_der(const Certificate& certificate) {
    // The stored bytes are returned, not a new encoding, so changes made to the decoded fields do
    // not show up in them.
    if (certificate.der.empty()) return Err(CoreError::encoding("certificate has no encoding"));
    return certificate.der;
}

std::string certificate_der_to_pem(base::ByteView der, const der::PemOptions& options) {
    return der::pem_encode("CERTIFICATE", der, options);
}

base::Result<std::string, CoreError> certificate_to_pem(const Certificate& certificate) {
    auto der = DRELM_TRY(encode_certificate_der(certificate));
    return certificate_der_to_pem(der);
}

void write_x509_time(der::Writer& w, base::UtcTime time) { w.time(time); }

base::Result<base::Bytes, CoreError> x509_time(base::UtcTime time) {
    // write_x509_time returns nothing, so a time that cannot be written comes to light only at
    // finish().
    der::Writer w;
    write_x509_time(w, time);
    auto out = std::move(w).finish();
    if (!out.has_value()) return Err(encoding_error_from_der(out.error()));
    return std::move(out).value();
}

base::Bytes sha256(base::ByteView bytes) {
    // Fetched once: given EVP_sha256(), EVP_Digest looks the implementation up on every call,
    // which costs as much as hashing a key identifier's bytes.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // SHA-256 gives 32 bytes, so the buffer has its full size before EVP_Digest writes to it. If
    // the fetch gave null, EVP_sha256() is used instead.
    base::Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, fetched != nullptr ? fetched : EVP_sha256(), nullptr);
    return digest;
}

base::Bytes key_identifier(base::ByteView subject_public_key_bits) {
    base::Bytes id = sha256(subject_public_key_bits);
    id.resize(20);
    return id;
}

base::Bytes certificate_key_identifier(const Certificate& certificate) {
    // The extension value is itself an OCTET STRING: 04 14 and twenty bytes yield those twenty
    // bytes. If it does not parse, has bytes after it or is empty, the identifier is computed from
    // the public key as if the extension were absent.
    if (const Extension* ski = certificate.find_extension(oids::subject_key_identifier)) {
        der::Reader r(ski->value);
        auto id = r.read_octet_string();
        if (id.has_value() && r.empty() && !id.value().empty()) return copy(id.value());
    }
    return key_identifier(certificate.public_key_info.subject_public_key.bytes);
}

std::optional<std::uint32_t> public_key_bits(const SubjectPublicKeyInfo& spki) {
    // Absent parameters become empty bytes, and has_parameters tells the callee that they were
    // absent.
    const base::Bytes parameters = spki.algorithm.parameters ? spki.algorithm.parameters->encoding() : base::Bytes{};
    algo::SpkiParts parts;
    parts.algorithm = spki.algorithm.oid;
    parts.has_parameters = spki.algorithm.parameters.has_value();
    parts.parameters = parameters;
    parts.key_bits = spki.subject_public_key.bytes;
    parts.unused_bits = spki.subject_public_key.unused_bits;
    return algo::public_key_bits(parts);
}

}  // namespace drelm::core::cert
