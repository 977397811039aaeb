/*
 * Defines one error type made of a kind and a detail string. CoreErrorKinds supplies the enum and
 * a table with a name and a display text for each kind, base::KindError works from that pair, and
 * CoreError adds a named factory per kind. CoreError::decoding("x") therefore carries
 * Kind::Decoding with "x" and displays as "Decoding error: x". The enum and the table must be
 * changed together.
 */
#pragma once
// The error of key, certificate, request and CRL operations. Each kind has a fixed text; kinds
// that carry a detail show it after their prefix ("Invalid CSR: bad version"). Callers either
// handle a kind or put `to_string()` into a message of their own.

#include <array>
#include <string>
#include <string_view>

#include "base/kind_error.hpp"

namespace drelm::core::algo {

// The argument given to base::KindError. It holds no state, just the enum and its texts.
struct CoreErrorKinds {
    // No enumerator has an explicit value, so they run without gaps from 0 for Encoding to 24 for
    // Internal. A new kind needs a row at the same position in kTexts. Keep Internal last, because
    // the test that walks over the kinds stops there.
    enum class Kind {
        Encoding,
        Decoding,
        InvalidSignature,
        InvalidCsr,
        InvalidCertificate,
        UnsupportedAlgorithm,
        PolicyViolation,
        FipsViolation,
        CaNotInitialized,
        KeyGeneration,
        InvalidKey,
        Signing,
        Verification,
        InvalidPem,
        Crypto,
        InvalidName,
        InvalidSubjectAltName,
        InvalidSerial,
        InvalidValidity,
        InvalidExtension,
        CertificateExpired,
        CertificateNotYetValid,
        Crl,
        Io,
        Internal,
    };
    // Rows stand in enum order: InvalidCsr has the value 3 and owns the fourth row. The first
    // string is the code name, the second the display text, with {} where the detail goes. The
    // size is written out, so it has to grow with the enum; a row beyond it does not compile.
    static constexpr std::array<base::ErrorKindText, 25> kTexts{{
        {"Encoding", "Encoding error: {}"},
        {"Decoding", "Decoding error: {}"},
        {"InvalidSignature", "Invalid signature: {}"},
        {"InvalidCsr", "Invalid CSR: {}"},
        {"InvalidCertificate", "Invalid certificate: {}"},
        {"UnsupportedAlgorithm", "Unsupported algorithm: {}"},
        {"PolicyViolation", "Policy violation: {}"},
        {"FipsViolation", "FIPS 140-3 violation: {}"},
        {"CaNotInitialized", "CA not initialized"},
        {"KeyGeneration", "Key generation error: {}"},
        {"InvalidKey", "Invalid key: {}"},
        {"Signing", "Signing error: {}"},
        {"Verification", "Verification error: {}"},
        {"InvalidPem", "Invalid PEM: {}"},
        {"Crypto", "Cryptographic error: {}"},
        {"InvalidName", "Invalid name: {}"},
        {"InvalidSubjectAltName", "Invalid subject alternative name: {}"},
        {"InvalidSerial", "Invalid serial number: {}"},
        {"InvalidValidity", "Invalid validity: {}"},
        {"InvalidExtension", "Invalid extension: {}"},
        {"CertificateExpired", "Certificate expired: {}"},
        {"CertificateNotYetValid", "Certificate not yet valid: {}"},
        {"Crl", "CRL error: {}"},
        {"Io", "I/O error: {}"},
        {"Internal", "Internal error: {}"},
    }};
};

// Adds no data to the base. The inherited constructors stay public, so code that has a kind only
// as a run-time value can still build an error from it.
class CoreError : public base::KindError<CoreErrorKinds> {
public:
    using KindError::KindError;

    // The factories take the detail by value and move it on, so a message built in the call is not
    // copied on the way. The braces in the return call the inherited constructor with kind and
    // detail.
    static CoreError encoding(std::string d) { return {Kind::Encoding, std::move(d)}; }
    static CoreError decoding(std::string d) { return {Kind::Decoding, std::move(d)}; }
    static CoreError invalid_signature(std::string d) { return {Kind::InvalidSignature, std::move(d)}; }
    static CoreError invalid_csr(std::string d) { return {Kind::InvalidCsr, std::move(d)}; }
    static CoreError invalid_certificate(std::string d) { return {Kind::InvalidCertificate, std::move(d)}; }
    static CoreError unsupported_algorithm(std::string d) { return {Kind::UnsupportedAlgorithm, std::move(d)}; }
    static CoreError policy_violation(std::string d) { return {Kind::PolicyViolation, std::move(d)}; }
    static CoreError fips_violation(std::string d) { return {Kind::FipsViolation, std::move(d)}; }
    // Takes no detail because this kind's text has no {} to show one in.
    static CoreError ca_not_initialized() { return {Kind::CaNotInitialized, {}}; }
    static CoreError key_generation(std::string d) { return {Kind::KeyGeneration, std::move(d)}; }
    static CoreError invalid_key(std::string d) { return {Kind::InvalidKey, std::move(d)}; }
    static CoreError signing(std::string d) { return {Kind::Signing, std::move(d)}; }
    static CoreError verification(std::string d) { return {Kind::Verification, std::move(d)}; }
    static CoreError invalid_pem(std::string d) { return {Kind::InvalidPem, std::move(d)}; }
    static CoreError crypto(std::string d) { return {Kind::Crypto, std::move(d)}; }
    static CoreError invalid_name(std::string d) { return {Kind::InvalidName, std::move(d)}; }
    static CoreError invalid_subject_alt_name(std::string d) { return {Kind::InvalidSubjectAltName, std::move(d)}; }
    static CoreError invalid_serial(std::string d) { return {Kind::InvalidSerial, std::move(d)}; }
    static CoreError invalid_validity(std::string d) { return {Kind::InvalidValidity, std::move(d)}; }
    static CoreError invalid_extension(std::string d) { return {Kind::InvalidExtension, std::move(d)}; }
    static CoreError certificate_expired(std::string d) { return {Kind::CertificateExpired, std::move(d)}; }
    static CoreError certificate_not_yet_valid(std::string d) { return {Kind::CertificateNotYetValid, std::move(d)}; }
    static CoreError crl(std::string d) { return {Kind::Crl, std::move(d)}; }
    static CoreError io(std::string d) { return {Kind::Io, std::move(d)}; }
    static CoreError internal(std::string d) { return {Kind::Internal, std::move(d)}; }
};

// The kind's name as written in code ("InvalidCsr"): the diagnostic form.
std::string_view kind_name(CoreError::Kind kind);

}  // namespace drelm::core::algo
