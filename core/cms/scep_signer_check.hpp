#pragma once
// Who sent a SCEP PKIOperation: the CMS signature of its first SignerInfo (over the signed
// attributes) and its messageDigest (over the content) are verified with the signer certificate
// the message carries, and that certificate's key must be the key the request itself carries,
// so that only the holder of the request's private key can have signed it. The signer
// certificate is not chained to anything: SCEP clients sign with a self-signed certificate.
//
// Call only with a body that read_pki_message accepted.

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/cms/scep_error.hpp"

namespace drelm::core::cms {

// Failures: InvalidCms "no SignerInfo in request", "no signed attributes in SignerInfo" and
// "CMS decoding failed: {reason}"; Crypto "signature check failed: {reason}" (bad signature,
// messageDigest that does not match, signer certificate missing from the message) and
// "signer key is not the request's key".
base::Result<void, ScepError> verify_pki_message_signer(base::ByteView body, base::ByteView request_spki_der);

}  // namespace drelm::core::cms
