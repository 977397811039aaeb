#pragma once
// Single fields read out of certificates and certificate requests: the serial text, whether a
// JSON Web Key is a certificate's public key, and the names a request or a certificate carries.
//
// Every reader works on the strict decoders of the certificate layer: what they read is what a
// verifier would see, never a byte pattern found somewhere inside the encoding.

#include <optional>
#include <string>
#include <vector>

#include "acme/engine/acme_error.hpp"
#include "acme/state/jwk.hpp"
#include "acme/state/problem.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/csr.hpp"

namespace drelm::acme::engine {

// The serial of a DER certificate: lower-case hexadecimal, two digits per content octet of the
// serial INTEGER, every octet kept (a leading 00 sign octet gives "00"). The certificate must
// decode strictly. The message of a failure is one of "Certificate too short", "Not a SEQUENCE",
// "TBSCertificate not a SEQUENCE", "Serial not an INTEGER", "Serial truncated" when the outline
// of the certificate already shows the fault, else the decoder's own text.
base::Result<std::string, std::string> certificate_serial_hex(base::ByteView certificate_der);

// Succeeds when `jwk` is the public key of the certificate. Errors:
//   InvalidCsr "Cannot extract public key: {decoder text}"  the certificate does not decode
//   InvalidJws "Unsupported key type: {kty}"                 kty other than "EC" or "RSA"
//   InvalidCsr "Cannot parse EC key: BIT STRING too short"   an empty subjectPublicKey
//   InvalidJws "EC JWK missing x or y coordinate", "Invalid x coordinate encoding",
//              "Invalid y coordinate encoding"
//   InvalidCsr "Certificate has compressed EC point"         the key is no uncompressed point
//   InvalidCsr "Cannot parse RSA key: {RSAPublicKey not a SEQUENCE | Modulus not INTEGER |
//              Exponent not INTEGER}"
//   InvalidJws "RSA JWK missing n or e parameter", "Invalid modulus encoding",
//              "Invalid exponent encoding"
//   Unauthorized "JWK does not match certificate public key"
// The curve named by the JWK and by the certificate is not compared: the point decides.
base::Result<void, AcmeError> check_jwk_matches_certificate(const state::Jwk& jwk, base::ByteView certificate_der);

// The dNSName and IPv4 iPAddress entries (dotted decimal) of a request's subjectAltName, in the
// order they stand in the request, duplicates and case kept. A request that does not decode
// strictly names nothing.
std::vector<std::string> san_names_from_der(base::ByteView csr_der);
std::vector<std::string> san_names_from_request(const core::cert::CertificationRequest& request);

// The dNSName entries of every subjectAltName extension of a decoded certificate, first
// extension first (decode with RepeatedExtensions::Keep to see repeated ones).
std::vector<std::string> san_dns_names_from_certificate(const core::cert::Certificate& certificate);

// The first name in these extensions (every subjectAltName entry of every form) or this subject
// (its common name) that is not one of the identifiers, as text for a log line ("other.example",
// "192.0.2.9", "email:a@b.example", "uri:https://x", "otherName", ...); nothing when every name is
// among them. A dNSName and the common name match a "dns" identifier case-insensitively, an
// iPAddress and the common name an "ip" identifier by its canonical text; every other form
// matches nothing.
std::optional<std::string> first_name_outside(const std::vector<core::cert::Extension>& extensions,
                                              const core::cert::DistinguishedName& subject,
                                              const std::vector<state::Identifier>& identifiers);

}  // namespace drelm::acme::engine
