#pragma once
// Verifying the signature of a parsed request under a JSON Web Key. This is the one place where
// request signatures are checked; three JWS algorithms are accepted, ES256, ES384 and RS256
// (RFC 7518 section 3), and nothing else ("none", HMAC, PSS, EdDSA, ES512).
//
// What a key or signature must look like, and the order of the checks, are fixed so that every
// malformed input ends in one known refusal (all InvalidJws):
//   ES256 / ES384  "Expected EC key for ES256", "Missing curve", "Expected P-256 curve, got {}",
//                  "Missing x coordinate", "Missing y coordinate", "Invalid P-256 public key",
//                  "Invalid ES256 signature length: expected 64, got {}",
//                  "Invalid ES256 signature format: signature error" (and the ES384 / P-384 forms)
//   RS256          "Expected RSA key for RS256", "Missing RSA modulus (n)",
//                  "Missing RSA exponent (e)", "Invalid RSA public key: {}",
//                  "RSA key must be at least 2048 bits"
//   any            the "Invalid base64url: {}" of a key member
// An algorithm other than the three is BadSignatureAlgorithm "Unsupported algorithm: {}", checked
// before the key is looked at; its problem document names the accepted algorithms.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "acme/engine/acme_error.hpp"
#include "acme/engine/jws_request.hpp"

namespace drelm::acme::engine {

enum class JwsAlgorithm : std::uint8_t { ES256, ES384, RS256 };

// Every algorithm the verifier accepts, in the order problem documents list them.
inline constexpr std::array<JwsAlgorithm, 3> kAcceptedJwsAlgorithms{JwsAlgorithm::ES256, JwsAlgorithm::ES384,
                                                                     JwsAlgorithm::RS256};

// "ES256", "ES384", "RS256".
std::string_view name_of(JwsAlgorithm algorithm);
// Exactly one of those names, in that case; nothing for any other text.
std::optional<JwsAlgorithm> jws_algorithm_from_name(std::string_view name);

// True when the signature over `protected_b64` "." `payload_b64` verifies under `key`; false
// when key and signature are well formed but the signature does not verify. An error means the
// algorithm, the key or the signature cannot be used at all.
AcmeResult<bool> verify_jws_signature(const ParsedJws& jws, const Jwk& key);

// verify_jws_signature with a signature that does not verify refused as InvalidJws
// "JWS signature verification failed".
AcmeResult<void> require_valid_signature(const ParsedJws& jws, const Jwk& key);

}  // namespace drelm::acme::engine
