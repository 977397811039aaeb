#pragma once
// Whether a certificate an outside CA returned is the one the request asked for: the CA may
// hand back another requester's certificate, or one with names the request never held, and the
// server must not pass such a certificate on as the client's.

#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace drelm::acme::signer {

// Passes when the certificate's SubjectPublicKeyInfo equals the request's, and its subject's
// commonName and every subjectAltName of every type stand in the request: the commonName as the
// request's commonName or one of its DNS names, a DNS name case-insensitively, any other name
// exactly. Else the reason, naming the first name that does not stand there. Call it with a
// request the strict decoder accepted.
base::Result<void, std::string> check_issued_certificate(base::ByteView certificate_der, base::ByteView request_der);

}  // namespace drelm::acme::signer
