#pragma once
// The RFC 7638 thumbprint of a JSON Web Key: the server's identity for an account key (an
// account is found by it, a key change is refused when the new key already has an account)
// and the second half of every challenge's key authorization.

#include <string>

#include "acme/engine/jws_request.hpp"

namespace drelm::acme::engine {

// SHA-256 over the key's required members written as compact JSON in name order ("crv", "kty",
// "x", "y" for EC; "e", "kty", "n" for RSA), each value exactly as received: no decoding, no
// normalising of leading zeros, no check of the curve. 43 characters of unpadded base64url.
// InvalidJws "Missing EC curve", "Missing EC x", "Missing EC y", "Missing RSA n",
// "Missing RSA e", "Unsupported key type: {}".
AcmeResult<std::string> jwk_thumbprint(const Jwk& key);

}  // namespace drelm::acme::engine
