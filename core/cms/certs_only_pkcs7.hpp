#pragma once
// The degenerate ("certs-only") PKCS#7 SignedData (RFC 5652 section 5, RFC 8551 section 3.2.2):
// a bundle of certificates with no content and no signers, the format `.p7c` files and
// `application/pkcs7-mime; smime-type=certs-only` replies carry.
//
//   ContentInfo ::= SEQUENCE { contentType id-signedData, [0] EXPLICIT SignedData }
//   SignedData  ::= SEQUENCE { version 1, digestAlgorithms {}, encapContentInfo { id-data },
//                              certificates [0] IMPLICIT (left out when empty), signerInfos {} }

#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/der/error.hpp"

namespace drelm::core::cms {

// The bundle of `certificates` (DER, copied as they are, neither parsed nor re-encoded, in the
// order given). Every length is in its shortest definite form. The only failure is a bundle too
// large for a four-byte DER length.
base::Result<base::Bytes, der::DerError> build_certs_only_pkcs7(const std::vector<base::Bytes>& certificates);

}  // namespace drelm::core::cms
