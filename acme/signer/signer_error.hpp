/*
 * Defines the ways an external CA signer can fail, each with a name and a message template.
 * SignerErrorKinds is the table base::KindError is instantiated with, and SignerError adds a
 * factory per kind, so callers need not pair enumerator and message themselves. For example,
 * SignerError::internal("x") reads "Internal error: x".
 */
#pragma once
// The error of an external CA signer. Callers log it; it never reaches an ACME client.

#include <array>
#include <string>
#include <utility>

#include "base/kind_error.hpp"

namespace drelm::acme::signer {

struct SignerErrorKinds {
    enum class Kind {
        ConnectionFailed,
        AuthenticationFailed,
        TemplateNotFound,
        IssuanceDenied,
        TimedOut,
        Internal,
        InvalidCsr,
        Configuration,
    };
    // The rows stand in the order of the enumerators above. A new kind needs its row at the
    // matching place and a larger array size.
    static constexpr std::array<base::ErrorKindText, 8> kTexts{{
        {"ConnectionFailed", "Connection to CA failed: {}"},
        {"AuthenticationFailed", "Authentication failed: {}"},
        {"TemplateNotFound", "Certificate template not found: {}"},
        {"IssuanceDenied", "Certificate issuance denied: {}"},
        {"TimedOut", "Operation timed out"},
        {"Internal", "Internal error: {}"},
        {"InvalidCsr", "Invalid CSR: {}"},
        {"Configuration", "Configuration error: {}"},
    }};
};

class SignerError : public base::KindError<SignerErrorKinds> {
public:
    using KindError::KindError;

    static SignerError connection_failed(std::string m) { return {Kind::ConnectionFailed, std::move(m)}; }
    static SignerError authentication_failed(std::string m) { return {Kind::AuthenticationFailed, std::move(m)}; }
    static SignerError template_not_found(std::string m) { return {Kind::TemplateNotFound, std::move(m)}; }
    static SignerError issuance_denied(std::string m) { return {Kind::IssuanceDenied, std::move(m)}; }
    // The TimedOut text has no placeholder, so there is no message to pass and the string stays
    // empty.
    static SignerError timed_out() { return {Kind::TimedOut, std::string()}; }
    static SignerError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
    static SignerError invalid_csr(std::string m) { return {Kind::InvalidCsr, std::move(m)}; }
    static SignerError configuration(std::string m) { return {Kind::Configuration, std::move(m)}; }
};

}  // namespace drelm::acme::signer
