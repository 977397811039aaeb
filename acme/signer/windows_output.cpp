/*
 * Turns text printed by the CA host into typed values: a yes or no on a marker, a request number,
 * or a decoded certificate with its subject. The functions share no state and report bad input
 * through their return values. Request numbers and kept certificate text are trimmed first, while
 * parse_certificate_pem leaves finding the block to the PEM decoder.
 */
#include "acme/signer/windows_output.hpp"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "core/der/pem.hpp"

namespace drelm::acme::signer {
namespace {

// Unlike std::isspace this does not depend on the locale and accepts negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The name as RFC 4514 writes it (last RDN first, "," between, no spaces), or nothing.
std::string rfc4514_text(base::ByteView name_der) {
    // d2i_X509_NAME advances the pointer it is given, hence a separate variable.
    const unsigned char* p = name_der.data();
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
        d2i_X509_NAME(nullptr, &p, static_cast<long>(name_der.size())), X509_NAME_free);
    if (!name) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || X509_NAME_print_ex(out.get(), name.get(), 0, XN_FLAG_RFC2253) < 0) return {};
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied into a string before the BIO is freed.
    const long size = BIO_get_mem_data(out.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

// The result points into the caller's text and must not outlive it.
std::string_view trim_output(std::string_view output) {
    while (!output.empty() && is_space(output.front())) output.remove_prefix(1);
    while (!output.empty() && is_space(output.back())) output.remove_suffix(1);
    return output;
}

bool reports_winrm_ok(std::string_view output) { return output.find(kWinRmOkMarker) != std::string_view::npos; }

bool holds_pem_certificate(std::string_view output) {
    return output.find(kPemCertificateBegin) != std::string_view::npos;
}

std::optional<std::uint32_t> parse_request_id(std::string_view output) {
    std::string_view digits = trim_output(output);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the value before a multiplication is at most 4294967295
        // and the next step at most 42949672959, which fits 64 bits. "4294967296" is refused at
        // its last digit.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string clean_certificate_output(std::string_view output) {
    std::string cleaned(trim_output(output));
    cleaned.erase(std::remove(cleaned.begin(), cleaned.end(), '\r'), cleaned.end());
    return cleaned;
}

base::Result<ParsedCertificatePem, SignerError> parse_certificate_pem(std::string_view text) {
    auto block = core::der::pem_decode(text);
    if (!block) return base::Err(SignerError::internal("Failed to parse certificate PEM: " + block.error().to_string()));
    if (block->label != "CERTIFICATE")
        return base::Err(
            SignerError::internal("Invalid PEM tag: expected 'CERTIFICATE', got '" + block->label + "'"));
    auto certificate = core::cert::decode_certificate_der(block->der);
    if (!certificate)
        return base::Err(
            SignerError::internal("Failed to parse X.509 certificate: " + certificate.error().to_string()));
    // Read before the certificate is moved from on the next line. A name that OpenSSL cannot read
    // or print gives an empty subject, not an error.
    std::string subject = rfc4514_text(certificate->subject_der);
    return ParsedCertificatePem{std::move(subject), std::move(certificate).value()};
}

}  // namespace drelm::acme::signer
