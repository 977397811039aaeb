#pragma once
// Readers of what the Windows CA host prints: the connectivity test's "WinRM OK:" line, the
// request number a submission prints, and a certificate between PEM markers (a CA certificate
// or an issued one). Output comes from a remote host: nothing here trusts its shape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acme/signer/signer_error.hpp"
#include "base/result.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::signer {

inline constexpr std::string_view kWinRmOkMarker = "WinRM OK:";
inline constexpr std::string_view kPemCertificateBegin = "-----BEGIN CERTIFICATE-----";

// The text without leading and trailing white space.
std::string_view trim_output(std::string_view output);

bool reports_winrm_ok(std::string_view output);
bool holds_pem_certificate(std::string_view output);

// The request number of a submission: after trimming, decimal digits only, with an optional
// leading "+", within 32 bits. Anything else gives nothing.
std::optional<std::uint32_t> parse_request_id(std::string_view output);

// The certificate text as it is kept: trimmed, with every carriage return removed.
std::string clean_certificate_output(std::string_view output);

// A certificate read from PEM text.
struct ParsedCertificatePem {
    std::string subject;  // RFC 4514: RDNs from last to first, joined by "," without spaces
    core::cert::Certificate certificate;
};

// The first PEM block of the text, which must be labelled CERTIFICATE and hold a certificate
// the strict decoder accepts. Internal "Failed to parse certificate PEM: {}", "Invalid PEM tag:
// expected 'CERTIFICATE', got '{label}'" or "Failed to parse X.509 certificate: {}" otherwise.
base::Result<ParsedCertificatePem, SignerError> parse_certificate_pem(std::string_view text);

}  // namespace drelm::acme::signer
