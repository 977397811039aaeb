#pragma once
// Inspection: one DER-encoded X.509 certificate of any origin into an InspectedCertificate. The
// certificate is decoded by OpenSSL's X.509 parser; a certificate the parser rejects, and bytes
// after the certificate (which would enter its fingerprints), are the only errors. Extensions
// that are missing, duplicated or undecodable leave their fields at their defaults, so anything
// the parser accepts gives a (possibly partial) record. Key algorithms, curves and sizes are
// those core/algo reads from the subjectPublicKeyInfo.

#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "certinspect/inspected_certificate.hpp"
#include "certinspect/oid_name_registry.hpp"

namespace drelm::certinspect {

struct InspectError {
    std::string detail;  // the parser's description of the fault

    // "Failed to parse certificate: " followed by the detail.
    std::string to_string() const;
};

// Names extended-key-usage purposes through the process-wide OID name registry first.
base::Result<InspectedCertificate, InspectError> inspect_certificate(base::ByteView der);
// The same with a given registry.
base::Result<InspectedCertificate, InspectError> inspect_certificate(base::ByteView der, OidNameRegistry& names);

}  // namespace drelm::certinspect
