/*
 * Runs one order through the signer as a coroutine, with first_name_outside applied twice: to the
 * request before sign() is awaited and to the decoded certificate after it. The request goes out
 * as PEM, and the answer is taken back from PEM to DER to a decoded certificate. Each failure
 * leaves by an early co_return, so an IssuedResult is built only once both checks have passed.
 */
#include "acme/engine/external_issuance.hpp"

#include "acme/engine/der_readers.hpp"
#include "base/log.hpp"
#include "core/cert/certificate.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::engine {

namespace {
namespace log = base::log;
constexpr std::string_view kTarget = "drelm_acme::server::processing";
}  // namespace

boost::asio::awaitable<base::Result<IssuedResult, AcmeError>> issue_externally(
    signer::ExternalSigner& signer, const state::Order& order, const core::cert::CertificationRequest& csr) {
    using Result = base::Result<IssuedResult, AcmeError>;
    if (auto outside = first_name_outside(csr.requested_extensions(), csr.info.subject, order.identifiers))
        co_return Result(base::Err(AcmeError::invalid_csr("CSR contains identifier '" + *outside +
                                                          "' not present in order authorization")));

    std::vector<std::string> dns_names;
    // The signer's name list comes from the order and holds DNS identifiers only. An IP identifier
    // reaches the signer just through the CSR.
    for (const auto& identifier : order.identifiers)
        if (identifier.type == "dns") dns_names.push_back(identifier.value);
    // The parameters are references and are used again after this suspension, so the caller must
    // keep signer and order alive until the coroutine ends.
    auto signed_certificate = co_await signer.sign(core::cert::csr_der_to_pem(csr.der), std::move(dns_names));
    if (!signed_certificate) {
        log::warn(kTarget, "External CA signing failed: {}", signed_certificate.error().to_string());
        co_return Result(base::Err(AcmeError::internal("Certificate issuance failed; contact the CA administrator")));
    }

    auto block = core::der::pem_decode(signed_certificate->certificate_pem);
    if (!block)
        co_return Result(
            base::Err(AcmeError::internal("Failed to parse signed certificate PEM: " + block.error().to_string())));
    // An unreadable serial does not fail the issuance; only the decoding below can reject the
    // certificate.
    auto serial = certificate_serial_hex(block->der);
    const std::string serial_text = serial ? *serial : "unknown";

    auto certificate = core::cert::decode_certificate_der(block->der, core::cert::RepeatedExtensions::Keep);
    if (!certificate) {
        log::warn(kTarget, "Failed to parse certificate DER for SAN validation: {}", certificate.error().to_string());
        co_return Result(base::Err(AcmeError::internal("External CA returned unparseable certificate")));
    }
    if (auto outside = first_name_outside(certificate->extensions, certificate->subject, order.identifiers)) {
        log::warn(kTarget, "External CA returned certificate with unauthorized SAN: {}", *outside);
        co_return Result(
            base::Err(AcmeError::internal("External CA returned certificate with unauthorized identifiers")));
    }
    std::string common_name = core::cert::subject_common_name(certificate->subject);
    // The common name is used for the log line alone, so a subject without one is no error.
    if (common_name.empty()) common_name = "unknown";
    log::info(kTarget, "ACME issued certificate via {}: serial={}, cn={}", signer.name(), serial_text, common_name);

    // Presence decides here, not content: a chain the signer supplies is passed on as it stands.
    std::string chain = signed_certificate->chain_pem ? *signed_certificate->chain_pem : signer.ca_certificate_pem();
    co_return Result(IssuedResult{std::move(signed_certificate->certificate_pem), std::move(chain), serial_text});
}

}  // namespace drelm::acme::engine
