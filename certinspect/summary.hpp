#pragma once
// Judgments on one inspected certificate, shown at the head of the text report: self-signed or
// not, the CA/Browser Forum validation level its policies claim, what it may be used for, which
// well-known authority issued it, warnings, and a score with a letter grade.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "certinspect/inspected_certificate.hpp"
#include "certinspect/oid_name_registry.hpp"

namespace drelm::certinspect {

struct CertificateSummary {
    bool self_signed = false;                     // subject and issuer are the same text
    std::optional<std::string> validation_level;  // "EV", "OV", "DV" or "IV"
    std::string usage;                            // "CA, Server, Client", "General Purpose" ...
    std::optional<std::string> brand;             // "Let's Encrypt", "DigiCert" ...
    std::vector<std::string> warnings;            // "weak key", "SHA-1"/"MD5", "expired"/"expiring", "no SAN"
    std::int32_t score = 100;                     // may fall below zero
    char grade = 'A';                             // 'A', 'B', 'C', 'D' or 'F'
    double elapsed_percent = 0;                   // share of the validity period passed, 0 to 100
};

// A pure function of the record and the moment (taken in whole seconds).
CertificateSummary summarise_certificate(const InspectedCertificate& cert, base::UtcTime now);

// The hash a signature algorithm signs with, as far as the judgments care.
enum class SignatureHash { Md5, Sha1, Sha256, Other };
// Judged by the algorithm identifier: the display names do not carry the hash in a form that a
// text test could rely on, and unnamed algorithms are shown only by their identifier.
SignatureHash signature_hash(std::string_view signature_algorithm_oid);

// The display text of a certificate policy: "Domain Validated (2.23.140.1.2.1)", a name from the
// OID name registry taking precedence over the built-in one, or the identifier alone.
std::string certificate_policy_name(std::string_view policy_oid);
std::string certificate_policy_name(std::string_view policy_oid, OidNameRegistry& names);

}  // namespace drelm::certinspect
