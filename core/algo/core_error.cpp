#include "core/algo/core_error.hpp"

namespace drelm::core::algo {

namespace {

struct KindText {
    std::string_view name;
    std::string_view prefix;  // shown before the detail; the whole text when has_detail is false
    bool has_detail;
};

KindText text_of(CoreError::Kind kind) {
    using K = CoreError::Kind;
    switch (kind) {
        case K::Encoding: return {"Encoding", "Encoding error: ", true};
        case K::Decoding: return {"Decoding", "Decoding error: ", true};
        case K::InvalidSignature: return {"InvalidSignature", "Invalid signature: ", true};
        case K::InvalidCsr: return {"InvalidCsr", "Invalid CSR: ", true};
        case K::InvalidCertificate: return {"InvalidCertificate", "Invalid certificate: ", true};
        case K::UnsupportedAlgorithm: return {"UnsupportedAlgorithm", "Unsupported algorithm: ", true};
        case K::PolicyViolation: return {"PolicyViolation", "Policy violation: ", true};
        case K::FipsViolation: return {"FipsViolation", "FIPS 140-3 violation: ", true};
        case K::CaNotInitialized: return {"CaNotInitialized", "CA not initialized", false};
        case K::KeyGeneration: return {"KeyGeneration", "Key generation error: ", true};
        case K::InvalidKey: return {"InvalidKey", "Invalid key: ", true};
        case K::Signing: return {"Signing", "Signing error: ", true};
        case K::Verification: return {"Verification", "Verification error: ", true};
        case K::InvalidPem: return {"InvalidPem", "Invalid PEM: ", true};
        case K::Crypto: return {"Crypto", "Cryptographic error: ", true};
        case K::InvalidName: return {"InvalidName", "Invalid name: ", true};
        case K::InvalidSubjectAltName:
            return {"InvalidSubjectAltName", "Invalid subject alternative name: ", true};
        case K::InvalidSerial: return {"InvalidSerial", "Invalid serial number: ", true};
        case K::InvalidValidity: return {"InvalidValidity", "Invalid validity: ", true};
        case K::InvalidExtension: return {"InvalidExtension", "Invalid extension: ", true};
        case K::CertificateExpired: return {"CertificateExpired", "Certificate expired: ", true};
        case K::CertificateNotYetValid:
            return {"CertificateNotYetValid", "Certificate not yet valid: ", true};
        case K::Crl: return {"Crl", "CRL error: ", true};
        case K::Io: return {"Io", "I/O error: ", true};
        case K::Internal: return {"Internal", "Internal error: ", true};
    }
    return {"Internal", "Internal error: ", true};
}

}  // namespace

std::string CoreError::to_string() const {
    const KindText t = text_of(kind_);
    std::string out(t.prefix);
    if (t.has_detail) out += detail_;
    return out;
}

std::string_view kind_name(CoreError::Kind kind) { return text_of(kind).name; }

}  // namespace drelm::core::algo
