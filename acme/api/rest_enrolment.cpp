/*
 * Issues a certificate for a CSR sent by the holder of an API key. api_enroll checks scope,
 * encoding, size and names in that order, then hands the decoded CSR and the checked identifiers
 * to one of two paths: the external signer if configured, otherwise the local CA. Both paths
 * reduce their result to an Issued record and finish in keep, which stores the bundle and builds
 * the 201 answer. Failures return early as problem documents, so nothing is stored for a refused
 * request.
 */
#include "acme/api/rest_enrolment.hpp"

#include <fmt/format.h>

#include "acme/api/api_error.hpp"
#include "acme/api/rest_listings.hpp"
#include "acme/engine/der_readers.hpp"
#include "acme/engine/finalization.hpp"
#include "acme/engine/identifier_name.hpp"
#include "acme/engine/local_issuance.hpp"
#include "acme/state/certificate_metadata.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/csr.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::api {
namespace {

namespace log = base::log;
using boost::asio::awaitable;
using http::Response;

constexpr std::string_view kTarget = "drelm_acme::server::api";

// The common result of both issuing paths: keep stores its PEM texts and enrolled sends all four
// fields to the client.
struct Issued {
    std::string certificate_pem;
    std::string chain_pem;
    std::string serial;
    std::string not_after;
};

Response issuance_failed(std::string_view reason) {
    return api_error(500, fmt::format("Certificate issuance failed: {}", reason));
}

Response enrolled(const Issued& issued) {
    nlohmann::ordered_json body;
    body["cert_pem"] = issued.certificate_pem;
    body["chain_pem"] = issued.chain_pem;
    body["serial"] = issued.serial;
    body["not_after"] = issued.not_after;
    return Response::json(201, compact_json(body));
}

// The checked names as identifiers; the 400 or 403 answer for the first name refused.
base::Result<std::vector<state::Identifier>, Response> checked_names(const engine::EngineState& engine,
                                                                     const std::vector<std::string>& sans) {
    std::vector<state::Identifier> identifiers;
    for (const std::string& name : sans) {
        auto normalized = engine::validate_domain_name(name);
        // The message quotes the name as the client wrote it, while the checks below work on the
        // normalized form.
        if (!normalized)
            return base::Err(api_error(400, fmt::format("Invalid DNS name '{}': {}", name, normalized.error().to_string())));
        // A malformed name is a 400, but a well-formed one that the settings or the policy forbid
        // is a 403. The wildcard switch is tested before the domain policy.
        if (engine::is_wildcard_name(*normalized) && !engine.settings.allow_wildcards)
            return base::Err(api_error(
                403, fmt::format("Domain '{}' not allowed: {}", name,
                                 engine::AcmeError::rejected_identifier(
                                     "Wildcard certificates are disabled. Contact administrator to enable.")
                                     .to_string())));
        state::Identifier identifier{"dns", std::move(normalized).value()};
        if (auto allowed = engine::check_domain_policy(identifier, engine.domain_policy); !allowed)
            return base::Err(api_error(403, fmt::format("Domain '{}' not allowed: {}", name, allowed.error().to_string())));
        identifiers.push_back(std::move(identifier));
    }
    return identifiers;
}

// Takes issued by reference, so the caller must keep it alive until this coroutine completes; both
// callers await it at once with a local. The bundle gets copies, because issued is still needed
// for the answer.
awaitable<Response> keep(engine::EngineState& engine, const Issued& issued) {
    state::PersistentCertBundle bundle{issued.certificate_pem, issued.chain_pem,
                                       state::extract_certificate_metadata(issued.certificate_pem)};
    const std::string id = base::Uuid::new_v4().to_string();
    // The write lock is taken only after the metadata has been extracted and the id made, which
    // keeps that work outside it.
    auto guard = co_await engine.certificates.lock.lock();
    // The store logs its own failures; the client still gets the certificate it was issued.
    (void)engine.certificates.value->store(id, std::move(bundle));
    co_return enrolled(issued);
}

awaitable<Response> enroll_with_signer(engine::EngineState& engine, std::shared_ptr<signer::ExternalSigner> signer,
                                       base::Bytes der, std::vector<state::Identifier> identifiers) {
    auto csr = core::cert::CertificationRequest::from_der(der);
    if (!csr) co_return api_error(400, csr.error().to_string());
    auto verified = core::cert::verify_csr_signature(*csr);
    if (!verified) co_return issuance_failed(verified.error().to_string());
    // The result has two levels: an error above means the check could not be carried out, while
    // false here means it ran and the signature does not match the CSR's key.
    if (!*verified) co_return issuance_failed(core::algo::CoreError::invalid_signature("CSR signature verification failed").to_string());
    // Names in the CSR's extensions or subject must be among the requested ones, since the signer
    // is handed the CSR itself. With sans of a.example, a CSR that also names b.example gets a
    // 400.
    if (auto outside = engine::first_name_outside(csr->requested_extensions(), csr->info.subject, identifiers))
        co_return api_error(400, fmt::format("CSR name '{}' is not among the requested SANs.", *outside));

    std::vector<std::string> names;
    for (const state::Identifier& identifier : identifiers) names.push_back(identifier.value);
    // The signer receives PEM made from the decoded DER, not the text the client sent.
    auto signed_certificate = co_await signer->sign(core::cert::csr_der_to_pem(der), std::move(names));
    if (!signed_certificate) {
        const std::string reason = signed_certificate.error().to_string();
        log::warn(kTarget, "API enroll via signer failed: {}", reason);
        co_return issuance_failed(reason);
    }
    auto block = core::der::pem_decode(signed_certificate->certificate_pem);
    if (!block) co_return issuance_failed("the external CA returned no certificate: " + block.error().to_string());
    auto certificate = core::cert::decode_certificate_der(block->der, core::cert::RepeatedExtensions::Keep);
    if (!certificate)
        co_return issuance_failed("the external CA returned an unreadable certificate: " + certificate.error().to_string());
    // The same test is applied to what came back, because the external CA decides the final
    // contents. A certificate with a name outside the request is neither stored nor returned; the
    // log holds the name, the client's answer does not.
    if (auto outside = engine::first_name_outside(certificate->extensions, certificate->subject, identifiers)) {
        log::warn(kTarget, "External CA returned certificate with unauthorized SAN: {}", *outside);
        co_return issuance_failed("the external CA returned a certificate with unauthorized identifiers");
    }
    const state::CertificateMetadata metadata = state::certificate_metadata(*certificate);
    // The chain is the one the signer returned with this certificate or, without one, the signer's
    // CA certificate.
    Issued issued{std::move(signed_certificate->certificate_pem),
                  signed_certificate->chain_pem ? *signed_certificate->chain_pem : signer->ca_certificate_pem(),
                  metadata.serial, metadata.not_after};
    Response answer = co_await keep(engine, issued);
    log::info(kTarget, "API enrolled certificate via signer: serial={}", issued.serial);
    co_return answer;
}

awaitable<Response> enroll_locally(engine::EngineState& engine, base::Bytes der,
                                   std::vector<state::Identifier> identifiers) {
    auto csr = core::cert::CertificationRequest::from_der(der);
    if (!csr) co_return api_error(400, csr.error().to_string());
    // A CSR that does not parse is answered before this, so the client's own mistake is a 400 even
    // when no CA is loaded.
    if (!engine.cached_ca) co_return api_error(500, "No CA is available for certificate issuance.");
    const engine::LocalIssuanceContext context = engine::local_issuance_context(engine);
    // Subject and alternative names are built from the checked identifiers, not copied from the
    // CSR.
    const core::cert::IssueRequest request{
        .csr = std::move(csr).value(),
        .subject_alt_names = engine::order_subject_alt_names(identifiers),
        .subject = core::cert::SubjectName::with_common_name(engine::order_common_name(identifiers)),
        .validity = engine::issued_validity(context.cert_validity_days, context.cert_validity_minutes),
        .profile = core::cert::CertificateProfile::TlsServer,
    };
    // The lambda captures context and request by reference. That holds because the coroutine waits
    // here, and its frame keeps both alive until the work is done.
    auto issued = co_await engine::run_blocking(engine, [&] { return engine::issue_request_locally(context, request); });
    if (!issued) {
        // The local path's failures read "Certificate issuance failed: {}" already.
        log::warn(kTarget, "Internal CA issuance failed: {}", issued.error().detail());
        co_return api_error(500, issued.error().detail());
    }
    // Without a database there is nothing to record. With one, the issue is recorded before keep
    // puts the bundle in the certificate store.
    if (context.db != nullptr)
        co_await engine::run_blocking(engine, [&] {
            engine::record_issued_certificate(context, *issued);
            return true;
        });
    const core::cert::IssuedCertificate& certificate = issued->certificate;
    // The CA text held by the engine is preferred as the chain; the one that came with the issued
    // certificate is the fallback.
    Issued answer{certificate.pem, local_ca_pem(engine).value_or(issued->chain_pem), certificate.serial_hex,
                  base::format_rfc3339_plus_offset(certificate.validity.not_after)};
    Response response = co_await keep(engine, answer);
    log::info(kTarget, "API enrolled certificate via internal CA: serial={}, cn={}", certificate.serial_hex,
              certificate.subject_common_name);
    co_return response;
}

}  // namespace

base::json::ReadResult<EnrollRequest> read_enroll_request(const base::json::Node& node) {
    EnrollRequest request;
    // The entries refer to the members of request, so read_struct fills it in place. On a failed
    // read the macro below returns the error, and the partly filled request is dropped.
    const base::json::Field fields[] = {
        base::json::required("csr", request.csr, base::json::read_string),
        base::json::required("sans", request.sans, base::json::read_string_list),
    };
    DRELM_TRY_VOID(base::json::read_struct(node, {"EnrollRequest", false}, fields));
    return request;
}

awaitable<Response> api_enroll(endpoints::EndpointState& state, state::ApiKey key, EnrollRequest request) {
    // Scope comes first, so a key that may not enroll learns nothing about whether its CSR or
    // names would pass.
    if (auto refused = scope_refusal(key, state::ApiKeyScope::Enroll)) co_return std::move(*refused);
    auto der = base::base64_decode(request.csr);
    if (!der) co_return api_error(400, fmt::format("Invalid base64 in CSR: {}", der.error().detail));
    // The limit applies to the decoded bytes, not to the longer base64 text, and a CSR of exactly
    // kMaxCsrBytes is accepted.
    if (der->size() > kMaxCsrBytes)
        co_return api_error(400, fmt::format("CSR exceeds maximum size ({} > {} bytes)", der->size(), kMaxCsrBytes));
    if (request.sans.empty()) co_return api_error(400, "At least one SAN must be specified.");
    engine::EngineState& engine = state.engine;
    auto identifiers = checked_names(engine, request.sans);
    if (!identifiers) co_return std::move(identifiers).error();

    // Builds a quoted list for the log: two names give "a.example", "b.example". It comes after
    // checked_names, so refused names do not reach this log line.
    std::string listed;
    for (const std::string& name : request.sans) listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", name);
    log::info(kTarget, "API enroll request from key '{}' (scope={}) for SANs: [{}]", key.name, state::to_string(key.scope),
              listed);

    // A shared_ptr copy is passed on by value, so the signer stays alive while the enrolment is
    // suspended, even if the engine's own pointer changes.
    if (std::shared_ptr<signer::ExternalSigner> signer = engine.signer)
        co_return co_await enroll_with_signer(engine, std::move(signer), std::move(der).value(),
                                              std::move(identifiers).value());
    co_return co_await enroll_locally(engine, std::move(der).value(), std::move(identifiers).value());
}

}  // namespace drelm::acme::api
