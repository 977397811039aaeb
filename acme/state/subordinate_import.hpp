#pragma once
// The validity check of a certificate imported for the pending subordinate CA: is it valid now?
// The import command shows a failure behind "Certificate validity check failed: " and stops.

#include <cstdint>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::state {

// The error of the subordinate-CA certificate import command. The validity check below produces
// Expired, NotYetValid and InvalidCertificate; the command itself the others.
class SubordinateImportError {
public:
    enum class Kind {
        KeyMismatch,           // "Certificate does not match pending private key"
        NotCaCertificate,      // "Certificate is not a CA certificate (BasicConstraints CA:TRUE required)"
        MissingKeyCertSign,    // "Certificate missing KeyUsage extension with keyCertSign bit"
        PathTraversal,         // "Path contains invalid traversal components"
        SubjectMismatch,       // "Certificate subject does not match expected CN: expected '{}', got '{}'"
        Expired,               // "Certificate has expired"
        NotYetValid,           // "Certificate is not yet valid"
        NoPendingSubordinate,  // "No pending subordinate CA found in state directory"
        InvalidCertificate,    // "Invalid certificate format: {}"
        Io,                    // "IO error: {}"
        Key,                   // "Key error: {}"
    };

    static SubordinateImportError key_mismatch() { return {Kind::KeyMismatch, {}}; }
    static SubordinateImportError not_ca_certificate() { return {Kind::NotCaCertificate, {}}; }
    static SubordinateImportError missing_key_cert_sign() { return {Kind::MissingKeyCertSign, {}}; }
    static SubordinateImportError path_traversal() { return {Kind::PathTraversal, {}}; }
    static SubordinateImportError subject_mismatch(std::string expected, std::string got) {
        return {Kind::SubjectMismatch, std::move(expected), std::move(got)};
    }
    static SubordinateImportError expired() { return {Kind::Expired, {}}; }
    static SubordinateImportError not_yet_valid() { return {Kind::NotYetValid, {}}; }
    static SubordinateImportError no_pending_subordinate() { return {Kind::NoPendingSubordinate, {}}; }
    static SubordinateImportError invalid_certificate(std::string detail) {
        return {Kind::InvalidCertificate, std::move(detail)};
    }
    static SubordinateImportError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static SubordinateImportError key(std::string detail) { return {Kind::Key, std::move(detail)}; }

    Kind kind() const { return kind_; }
    // The carried text (for SubjectMismatch: the expected common name).
    const std::string& detail() const { return detail_; }
    // SubjectMismatch only: the common name the certificate has.
    const std::string& got() const { return got_; }
    std::string to_string() const;
    bool operator==(const SubordinateImportError&) const = default;

private:
    SubordinateImportError(Kind kind, std::string detail, std::string got = {})
        : kind_(kind), detail_(std::move(detail)), got_(std::move(got)) {}
    Kind kind_;
    std::string detail_;
    std::string got_;
};

// One X.509 Time as the certificate encodes it: tag 0x17 (UTCTime) or 0x18 (GeneralizedTime)
// and its contents, "YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ".
struct X509Time {
    std::uint8_t tag = 0x17;
    std::string contents;
};

struct CertificateValidityTimes {
    X509Time not_before;
    X509Time not_after;
};

// The UTC point of a Time, whole seconds; no time-zone offset is applied. Failures are
// InvalidCertificate with "UTCTime too short", "invalid UTC time values", "unknown time tag: 0x.."
// and the like.
base::Result<base::UtcTime, SubordinateImportError> decode_x509_time(const X509Time& time);

// Succeeds when now lies within the window, both ends included. notAfter is decoded only once
// notBefore has passed.
base::Result<void, SubordinateImportError> check_certificate_validity_period(const CertificateValidityTimes& validity);
// The same for a decoded certificate, from the times as its DER encodes them.
base::Result<void, SubordinateImportError> check_certificate_validity_period(const core::cert::Certificate& certificate);

// The validity times of a DER certificate, as encoded.
base::Result<CertificateValidityTimes, SubordinateImportError> validity_times_of(base::ByteView certificate_der);

}  // namespace drelm::acme::state
