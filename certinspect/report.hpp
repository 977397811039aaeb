#pragma once
// The administrator's text report of one inspected certificate: a summary of judgments headed
// "Certificate Summary", a detailed section headed "Certificate:" listing the fields and
// extensions with their object identifiers, and the fingerprints. Coloured parts carry ANSI SGR
// sequences when colour is on; the admin dashboard turns them into coloured HTML.
//
// Texts that come from the certificate are written with their control characters escaped
// ("\1B" for ESC), so a hostile certificate cannot add sequences of its own to the report.

#include <string>

#include "base/time.hpp"
#include "certinspect/inspected_certificate.hpp"
#include "certinspect/oid_name_registry.hpp"

namespace drelm::certinspect {

struct ReportOptions {
    bool colour = true;
    base::UtcTime now = base::UtcTime::now();  // the moment the day counts and the summary refer to
    OidNameRegistry* names = nullptr;  // policy names; none means the process-wide registry
};

// At the current time, with the process-wide colour decision and OID name registry. Every line
// ends with "\n"; the last one is the "SPKI Pin" line.
std::string render_certificate_text(const InspectedCertificate& cert);
std::string render_certificate_text(const InspectedCertificate& cert, const ReportOptions& options);

}  // namespace drelm::certinspect
