#pragma once
// Inspection: one DER-encoded X.509 certificate of any origin into an InspectedCertificate. The
// certificate is decoded by OpenSSL's X.509 parser; only a certificate the parser rejects is an
// error. Extensions that are missing, duplicated or undecodable leave their fields at their
// defaults, so anything the parser accepts gives a (possibly partial) record.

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
