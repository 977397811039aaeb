#pragma once
// The certificate check of a TLS-ALPN-01 validation (RFC 8737, RFC 8738 for IP identifiers) and
// what the validation's TLS client installs to apply it.
//
// The ACME client answers the handshake on port 443 with a self-signed certificate made for this
// one challenge. No trust anchor, chain, validity period or revocation status means anything for
// it, so ordinary path validation is replaced by this check, which accepts the certificate when
//   - its subjectAltName holds exactly one entry, and that entry names the identifier: a dNSName
//     equal to the DNS identifier (compared without regard to ASCII letter case; the identifier
//     is in the engine's one form, lower-case A-labels), or an iPAddress equal to the IP
//     identifier;
//   - it carries the acmeIdentifier extension (1.3.6.1.5.5.7.1.31), marked critical, whose value
//     is exactly one DER OCTET STRING holding the 32-byte SHA-256 digest of the key
//     authorization, with nothing after it.
// The handshake must also have negotiated the application protocol "acme-tls/1"; the TLS client
// asks `alpn_negotiation_fault` once the handshake is done.
//
// Log events on `drelm_acme::server::processing`, field `message` only:
//   WARN "TLS-ALPN-01: certificate subjectAltName {} doesn't match domain {}"
//   WARN "TLS-ALPN-01: certificate missing acmeIdentifier extension"
//   WARN "TLS-ALPN-01: acmeIdentifier extension is not critical"
//   WARN "TLS-ALPN-01: malformed acmeIdentifier extension: {}"
//   WARN "TLS-ALPN-01: acmeIdentifier hash mismatch"
//   INFO "TLS-ALPN-01: acmeIdentifier extension verified"
// A certificate that does not decode is refused without an event of its own (the handshake
// error that follows reports it).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace drelm::acme::engine::validation {

// The one application protocol a TLS-ALPN-01 handshake offers and must negotiate.
inline constexpr std::string_view kAcmeTlsAlpnProtocol = "acme-tls/1";
// The acmeIdentifier extension, in dotted form.
inline constexpr std::string_view kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

// Why a certificate was refused, as the TLS library's certificate errors put it.
enum class CertificateRejection : std::uint8_t {
    BadEncoding,      // not a certificate, or no usable acmeIdentifier extension, or a wrong digest
    NotValidForName,  // the subjectAltName does not name the identifier alone
};
std::string_view to_string(CertificateRejection rejection);

// The signature schemes the validation's client offers and accepts for the handshake signature,
// by their TLS names, in order of preference.
inline constexpr std::array<std::string_view, 10> kTlsAlpnSignatureSchemes = {
    "rsa_pkcs1_sha256",       "rsa_pkcs1_sha384",       "rsa_pkcs1_sha512",    "ecdsa_secp256r1_sha256",
    "ecdsa_secp384r1_sha384", "ecdsa_secp521r1_sha512", "rsa_pss_rsae_sha256", "rsa_pss_rsae_sha384",
    "rsa_pss_rsae_sha512",    "ed25519",
};

// One verifier per validation, immutable once made, so any thread driving the handshake may use it.
struct AcmeTlsAlpnVerifier {
    base::Bytes expected_hash;  // SHA-256 of the key authorization, 32 bytes
    std::string domain;         // the identifier value: a DNS name in the engine's form, or an IP address

    // The verifier for the key authorization of a challenge on `domain`.
    static AcmeTlsAlpnVerifier for_key_authorization(std::string_view key_authorization, std::string domain);

    // `AcmeTlsAlpnVerifier { expected_hash: [1, 2, ...], domain: "a.example" }`.
    std::string debug_text() const;

    // Judges the peer's end-entity certificate (DER) as described at the top of this file and
    // writes the events listed there.
    base::Result<void, CertificateRejection> check_certificate(base::ByteView certificate_der) const;
};

// Sets up `ctx` for TLS-ALPN-01 handshakes judged by `verifier`: TLS 1.2 and 1.3, the signature
// schemes above, the single application protocol "acme-tls/1", and the verifier in place of
// path validation. The context keeps its own reference to the verifier and drops it when it is
// freed. An OpenSSL failure gives its error text. Proof that the peer holds the certificate's
// key stays with OpenSSL, which verifies the handshake signature with the accepted certificate's
// public key. A refused certificate fails the handshake with SSL_get_verify_result
// X509_V_ERR_CERT_REJECTED (BadEncoding) or X509_V_ERR_HOSTNAME_MISMATCH /
// X509_V_ERR_IP_ADDRESS_MISMATCH (NotValidForName).
base::Result<void, std::string> install_tls_alpn_verifier(SSL_CTX* ctx,
                                                          std::shared_ptr<const AcmeTlsAlpnVerifier> verifier);

// After a completed handshake: nothing when the peer negotiated "acme-tls/1", otherwise why not
// ("no application protocol negotiated", or the protocol it chose), for the validation's
// handshake-error event.
std::optional<std::string> alpn_negotiation_fault(const SSL* ssl);

}  // namespace drelm::acme::engine::validation
