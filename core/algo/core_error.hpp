#pragma once
// The error of key, certificate, request and CRL operations. Each kind has a fixed text; kinds
// that carry a detail show it after their prefix ("Invalid CSR: bad version").

#include <string>
#include <string_view>

namespace drelm::core::algo {

class CoreError {
public:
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
    };

    CoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    static CoreError encoding(std::string detail) { return {Kind::Encoding, std::move(detail)}; }
    static CoreError decoding(std::string detail) { return {Kind::Decoding, std::move(detail)}; }
    static CoreError invalid_signature(std::string detail) { return {Kind::InvalidSignature, std::move(detail)}; }
    static CoreError invalid_csr(std::string detail) { return {Kind::InvalidCsr, std::move(detail)}; }
    static CoreError invalid_certificate(std::string detail) { return {Kind::InvalidCertificate, std::move(detail)}; }
    static CoreError unsupported_algorithm(std::string detail) { return {Kind::UnsupportedAlgorithm, std::move(detail)}; }
    static CoreError policy_violation(std::string detail) { return {Kind::PolicyViolation, std::move(detail)}; }
    static CoreError fips_violation(std::string detail) { return {Kind::FipsViolation, std::move(detail)}; }
    static CoreError ca_not_initialized() { return {Kind::CaNotInitialized, {}}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

    // The display text: the kind's fixed text with the detail filled in.
    std::string to_string() const;

    bool operator==(const CoreError&) const = default;

private:
    Kind kind_;
    std::string detail_;
};

// The kind's name as written in code ("InvalidCsr"), for diagnostics and tests.
std::string_view kind_name(CoreError::Kind kind);

}  // namespace drelm::core::algo
