#pragma once
// The validity check of a certificate imported for the pending subordinate CA: is it valid now?
// The import command shows a failure behind "Certificate validity check failed: " and stops.

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace drelm::acme {

// The failures of the subordinate-CA certificate import that the validity check produces.
class SubordinateImportError {
public:
    enum class Kind {
        CertificateExpired,      // "Certificate has expired"
        CertificateNotYetValid,  // "Certificate is not yet valid"
        InvalidFormat,           // "Invalid certificate format: {}"
    };

    static SubordinateImportError expired() { return {Kind::CertificateExpired, {}}; }
    static SubordinateImportError not_yet_valid() { return {Kind::CertificateNotYetValid, {}}; }
    static SubordinateImportError invalid_format(std::string detail) { return {Kind::InvalidFormat, std::move(detail)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string to_string() const;
    bool operator==(const SubordinateImportError&) const = default;

private:
    SubordinateImportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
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
// InvalidFormat with "UTCTime too short", "invalid UTC time values", "unknown time tag: 0x.."
// and the like.
base::Result<base::UtcTime, SubordinateImportError> decode_x509_time(const X509Time& time);

// Succeeds when now lies within the window, both ends included. notAfter is decoded only once
// notBefore has passed.
base::Result<void, SubordinateImportError> check_certificate_validity_period(const CertificateValidityTimes& validity);
base::Result<void, SubordinateImportError> check_certificate_validity_period_at(const CertificateValidityTimes& validity,
                                                                                base::UtcTime now);

// The validity times of a DER certificate, as encoded.
base::Result<CertificateValidityTimes, SubordinateImportError> validity_times_of(base::ByteView certificate_der);

}  // namespace drelm::acme
