#pragma once
// The summary of one certificate that is stored beside it in every certificate bundle and shown
// by the admin interface and the REST API: names, serial, validity, DNS names, algorithms, key,
// CA flag, key usages and fingerprints.
//
// Building a summary is a pure function of the certificate and the clock; a certificate that
// cannot be read gives no summary, while odd content inside a readable one only leaves the
// field concerned empty, zero or false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/state/json_record.hpp"
#include "base/bytes.hpp"
#include "base/time.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::state {

struct CertificateMetadata {
    std::optional<std::string> subject_cn;  // the first commonName, when it is UTF8String or PrintableString
    std::optional<std::string> issuer_cn;
    std::string subject;  // "C=US, O=Example, CN=host" in encoded order
    std::string issuer;
    std::string serial;      // the serial INTEGER's content octets as lower-case hexadecimal
    std::string not_before;  // 2025-03-01T12:00:00Z
    std::string not_after;
    std::vector<std::string> san_dns;
    std::string algorithm;      // "ECDSA with SHA-256", ... or the signature OID's dotted text
    std::string key_algorithm;  // "ECDSA", "RSA", or the public-key OID's dotted text
    std::uint32_t key_size = 0;  // bits; 0 when not known (Ed25519, ML-DSA, SLH-DSA, composites)
    bool is_ca = false;
    std::vector<std::string> key_usage;  // "Digital Signature", "Key Encipherment", ...
    std::vector<std::string> extended_key_usage;  // not read from certificates: always empty here
    std::string fingerprint_sha256;  // of the DER, lower-case hexadecimal
    std::string fingerprint_sha1;
    std::int64_t validity_days = 0;   // calendar days from the notBefore date to the notAfter date
    std::int64_t days_remaining = 0;  // calendar days from today to the notAfter date, at least 0
    base::UtcTime issued_at;          // when this summary was made

    bool operator==(const CertificateMetadata&) const = default;
};

// The summary of the first certificate in `text`: the PEM block from the first
// "-----BEGIN CERTIFICATE-----" to the first "-----END CERTIFICATE-----" (text around it is
// ignored), or, for text without such a header, the bytes themselves as DER. Nothing when there
// is no such block, its Base64 is not canonical, or it is not exactly one DER certificate.
std::optional<CertificateMetadata> extract_certificate_metadata(std::string_view text);
// The same summary of a certificate already decoded (as its issuer holds it, or as decoded with
// its repeated extensions kept).
CertificateMetadata certificate_metadata(const core::cert::Certificate& certificate);

// "C=US, O=Example, CN=host": the CN, C, L, ST, O and OU attributes whose values are UTF8String
// or PrintableString, in encoded order, joined by ", "; other attributes are left out.
std::string format_distinguished_name(base::ByteView name_der);

// 256, 384 or 521 for the NIST curves the system signs on, given the content octets of a
// named-curve OID; nothing for any other curve.
std::optional<std::uint32_t> curve_size_from_oid(base::ByteView oid_contents);

// JSON form: the 19 members in declaration order, absent common names as null.
// Whole calendar days from `now` to the date of `not_after` (the metadata's RFC 3339 text), at
// least 0: the rule `days_remaining` was stored with, for answers that count from their own
// moment. Nothing when the text is not such a time.
std::optional<std::int64_t> days_remaining_at(std::string_view not_after, base::UtcTime now);

nlohmann::ordered_json to_json(const CertificateMetadata& metadata);
json::ReadResult<CertificateMetadata> read_certificate_metadata(const json::Node& node);

}  // namespace drelm::acme::state
