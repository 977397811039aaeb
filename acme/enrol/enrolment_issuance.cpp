/*
 * Turns a checked certification request into a kept certificate. Issuance goes to the external
 * signer when there is one and otherwise to the cached local CA; both branches store the result
 * under a protocol-prefixed id before returning it, and their failures are folded into one error
 * kind. The policy half derives the names to judge from the request and stops at the first
 * refusal. Issuance does not run that check itself, so callers must do it first. The coroutines
 * take the context and the request by reference, so both must outlive the awaited call.
 */
#include "acme/enrol/enrolment_issuance.hpp"

#include <memory>

#include "acme/engine/finalization.hpp"
#include "acme/engine/identifier_name.hpp"
#include "acme/engine/issued_certificate.hpp"
#include "acme/engine/local_issuance.hpp"
#include "acme/signer/signer_error.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/subject_alt_names.hpp"

namespace drelm::acme::enrol {
namespace {

using boost::asio::awaitable;
using core::cert::CertificationRequest;
using signer::SignerError;

// Independent of the locale. The bytes of a multi-byte UTF-8 character lie outside A-Z and pass
// through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The identifier form of a DNS name, or the name as written when it has none.
std::string identifier_form(const std::string& name) {
    auto normal = engine::validate_domain_name(name);
    return normal ? std::move(normal).value() : name;
}

// Both issuing branches report through here, which leaves NoSigner to mean just that there was
// nothing to issue with.
base::Result<EnrolmentIssued, EnrolmentError> failed(const SignerError& error) {
    return base::Err(EnrolmentError{EnrolmentError::Kind::IssuanceFailed, error.to_string()});
}

// Keeps the certificate under a new id of the protocol; the id, or the store's failure.
awaitable<base::Result<std::string, SignerError>> keep(engine::EngineState& engine, const std::string& protocol,
                                                       engine::IssuedResult issued,
                                                       const core::cert::Certificate* decoded) {
    std::string id = protocol + "-" + base::Uuid::new_v4().to_string();
    // Waiting for the lock suspends the coroutine instead of blocking its thread. The guard lives
    // until the return, so it covers the whole store operation.
    auto guard = co_await engine.certificates.lock.lock();
    auto stored = engine::store_issued_certificate(*engine.certificates.value, id, std::move(issued), decoded);
    if (!stored) co_return base::Err(SignerError::internal(stored.error().detail()));
    co_return id;
}

// The signer is held by shared_ptr in the coroutine's own frame, so it stays alive across the
// suspension in sign() even if the engine lets go of its pointer meanwhile.
awaitable<base::Result<EnrolmentIssued, EnrolmentError>> issue_externally(const EnrolContext& context,
                                                                          std::shared_ptr<signer::ExternalSigner> signer,
                                                                          const CertificationRequest& csr,
                                                                          std::string protocol) {
    std::string pem = enrolment_request_pem(csr.der);
    std::vector<std::string> names = core::cert::csr_san_dns_names(csr);
    auto signed_certificate = co_await signer->sign(std::move(pem), std::move(names));
    if (!signed_certificate) co_return failed(signed_certificate.error());
    // A chain sent with the certificate wins; the signer's CA certificate is used when the answer
    // carries none.
    std::string chain = signed_certificate->chain_pem ? *signed_certificate->chain_pem : signer->ca_certificate_pem();
    // The certificate text is copied here and not moved, because the same text is returned to the
    // caller once it has been kept.
    engine::IssuedResult result{signed_certificate->certificate_pem, std::move(chain), {}};
    auto kept = co_await keep(context.engine, protocol, std::move(result), nullptr);
    if (!kept) co_return failed(kept.error());
    co_return EnrolmentIssued{std::move(signed_certificate->certificate_pem), std::move(kept).value()};
}

awaitable<base::Result<EnrolmentIssued, EnrolmentError>> issue_with_local_ca(const EnrolContext& context,
                                                                             const CertificationRequest& csr,
                                                                             std::string protocol) {
    engine::EngineState& engine = context.engine;
    // This and the request below live in the coroutine frame, so the lambda may capture them by
    // reference while it runs on the blocking pool.
    const engine::LocalIssuanceContext local = engine::local_issuance_context(engine);
    // The absent names and subject override nothing: both come from the request.
    const core::cert::IssueRequest request{
        .csr = csr,
        .subject_alt_names = std::nullopt,
        .subject = std::nullopt,
        .validity = core::cert::Validity::for_years(1),
        .profile = core::cert::CertificateProfile::TlsServer,
    };
    auto issued = co_await engine::run_blocking(engine, [&] { return engine::issue_request_locally(local, request); });
    if (!issued) co_return failed(SignerError::internal(issued.error().detail()));
    // Passes a pointer into `issued`, so that object must stay unmoved until keep() has finished;
    // its PEM is moved out only in the final return.
    auto kept = co_await keep(engine, protocol, issued->result(), &issued->certificate.certificate);
    if (!kept) co_return failed(kept.error());
    // Comes after keep(), so an enrolment whose certificate could not be stored has already
    // returned and gets no database record here. By now the store's lock has been released.
    if (local.db != nullptr)
        co_await engine::run_blocking(engine, [&] {
            engine::record_issued_certificate(local, *issued);
            return true;
        });
    co_return EnrolmentIssued{std::move(issued->certificate.pem), std::move(kept).value()};
}

}  // namespace

bool contains_name_ignore_case(std::span<const std::string> names, std::string_view candidate) {
    for (const std::string& name : names) {
        // Lengths are compared in bytes, so "shop.example" (12) and "shop.example." (13) differ
        // without looking at a letter. An empty candidate matches only an empty name.
        if (name.size() != candidate.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < name.size() && equal; ++i) equal = ascii_lower(name[i]) == ascii_lower(candidate[i]);
        if (equal) return true;
    }
    return false;
}

std::vector<std::string> enrolment_policy_names(const CertificationRequest& csr) {
    std::vector<std::string> names;
    for (const std::string& san : core::cert::csr_san_dns_names(csr)) names.push_back(identifier_form(san));
    const std::string cn = core::cert::subject_common_name(csr.info.subject);
    if (cn.empty() || core::cert::IpAddress::parse(cn)) return names;
    std::string name = identifier_form(cn);
    // Names with an identifier form are already alike here. Ignoring case still matters for names
    // kept as written: "John Doe" and "JOHN DOE" count as one.
    if (!contains_name_ignore_case(names, name)) names.push_back(std::move(name));
    return names;
}

std::optional<PolicyRefusal> check_enrolment_policy(const engine::DomainPolicy& policy,
                                                    const CertificationRequest& csr) {
    for (std::string& name : enrolment_policy_names(csr)) {
        // The identifier gets a copy of the name, since the refusal needs the original afterwards.
        auto checked = engine::check_domain_policy(state::Identifier{"dns", name}, policy);
        if (!checked) return PolicyRefusal{std::move(name), std::move(checked).error()};
    }
    return std::nullopt;
}

std::string enrolment_request_pem(base::ByteView der) {
    std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\n";
    pem += base::base64_encode(der);
    pem += "\n-----END CERTIFICATE REQUEST-----";
    return pem;
}

awaitable<base::Result<EnrolmentIssued, EnrolmentError>> issue_enrolment(const EnrolContext& context,
                                                                         const CertificationRequest& csr,
                                                                         std::string protocol) {
    // The signer takes precedence even when a local CA is cached, and its failure is final: the
    // request is not tried again with the local CA.
    if (std::shared_ptr<signer::ExternalSigner> signer = context.engine.signer)
        co_return co_await issue_externally(context, std::move(signer), csr, std::move(protocol));
    if (!context.engine.cached_ca) co_return base::Err(EnrolmentError{EnrolmentError::Kind::NoSigner, {}});
    co_return co_await issue_with_local_ca(context, csr, std::move(protocol));
}

}  // namespace drelm::acme::enrol
