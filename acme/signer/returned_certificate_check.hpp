#pragma once
// What an external CA sends back is checked against what was asked for before anyone gets it: a
// CA that answers with a certificate for another key, or with names the client never asked
// for, must not have that certificate handed on. Both external signers use this.

#include <optional>
#include <string>
#include <string_view>

#include "acme/signer/signer_error.hpp"
#include "base/result.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/csr.hpp"

namespace drelm::acme::signer {

// The request (PEM, label CERTIFICATE REQUEST) decoded with the strict decoder; InvalidCsr with
// the decoder's text otherwise. Runs before anything is sent to a CA.
base::Result<core::cert::CertificationRequest, SignerError> decode_request_pem(std::string_view csr_pem);

// Why the certificate does not answer the request, or nothing when it does: its
// subjectPublicKeyInfo must be the request's; its subject's common name, when it has one, must
// be the request's common name or one of its dNSNames; and every subjectAltName entry of every
// form must stand in the request: a dNSName among the request's dNSNames or its common name
// (letter case ignored), any other entry byte for byte among the request's entries.
std::optional<std::string> certificate_mismatch(const core::cert::CertificationRequest& request,
                                                const core::cert::Certificate& certificate);

// Internal "Returned certificate does not match the request: {reason}".
SignerError mismatch_error(std::string_view reason);

}  // namespace drelm::acme::signer
