#include "acme/engine/finalization.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acme/engine/external_issuance.hpp"
#include "acme/engine/identifier_name.hpp"
#include "acme/engine/issued_certificate.hpp"
#include "acme/engine/local_issuance.hpp"
#include "acme/engine/request_front.hpp"
#include "acme/engine/store_writes.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/cert/csr.hpp"
#include "core/der/oid.hpp"

namespace drelm::acme::engine {

namespace {

namespace json = state::json;
namespace log = base::log;
using boost::asio::awaitable;
using core::cert::CertificationRequest;
using state::Identifier;
using state::Order;
using state::OrderStatus;

constexpr std::string_view kTarget = "drelm_acme::server::processing";
constexpr std::string_view kCaaProblemType = "urn:ietf:params:acme:error:caa";
// The verdict of every lookup when no CAA check is installed: nothing can be shown allowed.
constexpr std::string_view kNoCaaCheck = "no CAA lookup is available";

struct FinalizeRequest {
    std::string csr;  // base64url of the request's DER
};

json::ReadResult<FinalizeRequest> read_finalize_request(const json::Node& node) {
    FinalizeRequest out;
    const json::Field fields[] = {json::required("csr", out.csr, json::read_string)};
    DRELM_TRY_VOID(json::read_struct(node, {"FinalizeRequest", true}, fields));
    return out;
}

struct RefusedAlgorithm {
    core::der::Oid oid;
    std::string_view detail;
};
constexpr std::array<RefusedAlgorithm, 3> kRefusedAlgorithms{{
    {core::der::Oid::literal("1.2.840.113549.1.1.4"), "md5WithRSAEncryption is not acceptable"},
    {core::der::Oid::literal("1.2.840.113549.1.1.5"), "SHA-1 based signatures are not acceptable"},
    {core::der::Oid::literal("1.2.840.10045.4.1"), "SHA-1 based signatures are not acceptable"},
}};

AcmeResult<void> ok() { return base::Ok{}; }

// ---- CAA ----

// The challenge type that proved each identifier of the order, read from its valid
// authorizations; an identifier without one has no entry.
awaitable<std::vector<std::pair<Identifier, std::string>>> validation_methods(EngineState& state, const Order& order) {
    std::vector<std::pair<Identifier, std::string>> out;
    auto maps = co_await state.authorizations.lock.lock_shared();
    for (const std::string& url : order.authorizations) {
        const Authorization* authz = state.authorizations.value.find_authorization(last_path_segment(url));
        if (!authz || authz->status != AuthorizationStatus::Valid) continue;
        const auto proven = std::ranges::find(authz->challenges, ChallengeStatus::Valid, &Challenge::status);
        if (proven != authz->challenges.end()) out.emplace_back(authz->identifier, std::string(to_string(proven->type)));
    }
    co_return out;
}

awaitable<AcmeResult<void>> check_order_caa(EngineState& state, const Order& order, const std::string& account_uri) {
    const auto& identities = state.settings.caa_identities;
    if (!identities || identities->empty()) co_return ok();
    const auto methods = co_await validation_methods(state, order);
    std::vector<state::Subproblem> refused;
    for (const Identifier& identifier : order.identifiers) {
        if (identifier.type != "dns") continue;
        std::optional<std::string> method;
        const auto proven = std::ranges::find(methods, identifier, &std::pair<Identifier, std::string>::first);
        if (proven != methods.end()) method = proven->second;
        CaaVerdict verdict = CaaVerdict::dns_error(std::string(kNoCaaCheck));
        if (state.check_caa)
            verdict = co_await state.check_caa(identifier.value, *identities, account_uri, std::move(method),
                                               state.settings.dns_server);
        if (verdict.outcome == CaaVerdict::Outcome::Allowed) continue;
        std::string detail = verdict.outcome == CaaVerdict::Outcome::Denied
                                 ? verdict.detail
                                 : "DNS error during CAA check: " + verdict.detail;
        refused.push_back({std::string(kCaaProblemType), std::move(detail), Identifier{"dns", identifier.value}});
    }
    if (refused.empty()) {
        log::info(kTarget, "CAA: all identifiers authorized for issuance");
        co_return ok();
    }
    std::string reason = refused.size() == 1 ? refused.front().detail
                                             : fmt::format("CAA policy forbids issuance for {} of {} identifiers",
                                                           refused.size(), order.identifiers.size());
    co_return base::Err(AcmeError::caa_forbidden(std::move(reason), std::move(refused)));
}

// ---- the request ----

// The payload read, decoded and checked up to the names it asks for.
AcmeResult<CertificationRequest> read_certificate_request(const ParsedJws& jws) {
    // The payload is nearly always {"csr":"..."} alone: read that without building a tree.
    static constexpr std::array<std::string_view, 1> kNames{"csr"};
    std::array<std::optional<std::string_view>, 1> quick;
    FinalizeRequest read;
    std::string_view csr_text;
    if (json::read_plain_string_members(base::as_text(jws.payload), kNames, quick) && quick[0]) {
        csr_text = *quick[0];
    } else {
        read = DRELM_TRY(read_jws_payload<FinalizeRequest>(jws, read_finalize_request));
        csr_text = read.csr;
    }
    auto der = b64url_decode_described(csr_text);
    if (!der) return base::Err(AcmeError::invalid_csr("Invalid base64: " + der.error()));
    if (der->size() > kMaxCsrBytes)
        return base::Err(
            AcmeError::invalid_csr(fmt::format("CSR exceeds maximum size ({} > {} bytes)", der->size(), kMaxCsrBytes)));
    auto csr = CertificationRequest::from_der(*der);
    if (!csr) return base::Err(AcmeError::invalid_csr("Invalid CSR: " + csr.error().to_string()));
    for (const RefusedAlgorithm& refused : kRefusedAlgorithms)
        if (csr->signature_algorithm.oid == refused.oid) return base::Err(AcmeError::bad_signature_algorithm(std::string(refused.detail)));
    return std::move(csr).value();
}

bool order_has(const std::vector<Identifier>& identifiers, std::string_view type, std::string_view value) {
    return std::ranges::any_of(identifiers,
                               [&](const Identifier& id) { return id.type == type && id.value == value; });
}

// The first DNS or IP name of the request that, in its normal form, is none of the order's
// identifiers (held in that form), written as the request has it. A DNS name that has no normal
// form names nothing the order holds.
std::optional<std::string> first_requested_name_outside(const CertificationRequest& csr,
                                                        const std::vector<Identifier>& identifiers) {
    const core::cert::SubjectAltNames names = csr.requested_subject_alt_names();
    for (const std::string& name : names.dns_names) {
        auto normal = validate_domain_name(name);
        if (!normal || !order_has(identifiers, "dns", *normal)) return name;
    }
    for (const core::cert::IpAddress& address : names.ip_addresses) {
        const std::string text = address.to_string();
        auto normal = normalize_ip_address(text);
        if (!normal || !order_has(identifiers, "ip", *normal)) return text;
    }
    return std::nullopt;
}

// ---- the order's status ----

// Ready to processing within the order's turn, so that only one finalization passes. An order
// that is gone is left to the completion to report.
awaitable<AcmeResult<void>> mark_processing(EngineState& state, std::string_view order_id) {
    auto turn = co_await state.order_writes.lock(order_id);
    std::optional<Order> order = co_await read_order(state, order_id);
    if (!order) co_return ok();
    if (order->status != OrderStatus::Ready) co_return base::Err(AcmeError::order_not_ready());
    order->status = OrderStatus::Processing;
    auto updated = co_await save_order(state, std::move(*order), state::OrderChange::Update);
    if (!updated) co_return base::Err(AcmeError::internal("Failed to update order: " + updated.error().to_string()));
    co_return ok();
}

// The request's own fault: the order goes back to ready for a corrected request.
awaitable<void> restore_ready(EngineState& state, std::string_view order_id) {
    auto turn = co_await state.order_writes.lock(order_id);
    std::optional<Order> order = co_await read_order(state, order_id);
    if (!order || order->status != OrderStatus::Processing) co_return;
    order->status = OrderStatus::Ready;
    // A failed write is logged by the store.
    (void)co_await save_order(state, std::move(*order), state::OrderChange::Update);
}

// The server's fault: the order ends invalid with the problem, and so does its database row.
awaitable<void> mark_invalid(EngineState& state, std::string_view order_id, const AcmeError& error) {
    {
        auto turn = co_await state.order_writes.lock(order_id);
        std::optional<Order> order = co_await read_order(state, order_id);
        if (!order || order->status != OrderStatus::Processing) co_return;
        order->status = OrderStatus::Invalid;
        order->error = to_problem(error);
        // A failed write is logged by the store.
        (void)co_await save_order(state, std::move(*order), state::OrderChange::Update);
    }
    if (!state.db) co_return;
    auto updated = co_await run_blocking(state, [&] { return state.db->update_order_status(order_id, "invalid", std::nullopt); });
    if (!updated)
        log::warn(kTarget, "Failed to persist order {} invalid status to DB: {}", order_id, updated.error().to_string());
}

awaitable<AcmeResult<Order>> mark_valid(EngineState& state, std::string_view order_id) {
    std::string certificate_url = state.settings.external_url;
    certificate_url.append("/cert/").append(order_id);
    auto turn = co_await state.order_writes.lock(order_id);
    std::optional<Order> order = co_await read_order(state, order_id);
    if (!order) co_return base::Err(AcmeError::order_not_found(std::string(order_id)));
    if (order->status == OrderStatus::Processing) {
        order->status = OrderStatus::Valid;
        order->certificate = std::move(certificate_url);
    }
    auto updated = co_await save_order(state, *order, state::OrderChange::Update);
    if (!updated) co_return base::Err(AcmeError::internal("Failed to update order: " + updated.error().to_string()));
    co_return std::move(*order);
}

// ---- issuance ----

// The request's self-signature, checked again only once the CA has refused to issue: whether
// the refusal was the request's fault.
bool self_signature_refused(const CertificationRequest& csr) {
    auto verified = core::cert::verify_csr_signature(csr);
    return !verified || !*verified;
}

// How an issuance ended: the certificate, or the error and whose fault it was.
struct Issuance {
    std::optional<IssuedResult> issued;
    std::optional<LocalIssued> local;  // the local CA's certificate, for its database record (PEM and chain in `issued`)
    std::optional<AcmeError> error;
    bool client_fault = false;
};

awaitable<Issuance> issue(EngineState& state, const LocalIssuanceContext& context, const Order& order,
                          const CertificationRequest& csr) {
    Issuance out;
    if (std::shared_ptr<signer::ExternalSigner> signer = state.signer) {
        auto issued = co_await issue_externally(*signer, order, csr);
        if (issued) {
            out.issued = std::move(issued).value();
        } else {
            out.client_fault = issued.error().kind() == AcmeError::Kind::InvalidCsr;  // names outside the order
            out.error = std::move(issued).error();
        }
        co_return out;
    }
    auto issued = co_await run_blocking(state, [&] {
        auto result = issue_locally(context, order, csr);
        if (!result) out.client_fault = self_signature_refused(csr);
        return result;
    });
    if (issued) {
        out.issued = issued->take_result();
        out.local = std::move(issued).value();
    } else {
        out.error = std::move(issued).error();
    }
    co_return out;
}

// Hands the issued certificate over to the store. Only this finalization writes the order's
// certificate: it alone moved the order to processing.
awaitable<AcmeResult<void>> store_certificate(EngineState& state, std::string_view order_id, Issuance& issuance) {
    // The local CA's certificate is summarised as it was signed, not read back from its PEM.
    const core::cert::Certificate* decoded = issuance.local ? &issuance.local->certificate.certificate : nullptr;
    state::PersistentCertBundle bundle = issued_certificate_bundle(std::move(*issuance.issued), decoded);
    auto stored = co_await save_certificate(state, std::string(order_id), std::move(bundle));
    if (!stored) co_return base::Err(certificate_not_stored(stored.error()));
    co_return ok();
}

struct Completion {
    std::optional<Order> order;  // valid, with its certificate URL
    std::optional<AcmeError> error;
    bool client_fault = false;
    std::string serial;
};

// Issues, stores and marks valid. On every failure the order is still processing (or gone).
awaitable<Completion> complete(EngineState& state, const Order& order, const CertificationRequest& csr) {
    const LocalIssuanceContext context = local_issuance_context(state);
    Issuance issuance = co_await issue(state, context, order, csr);
    if (!issuance.issued) co_return Completion{std::nullopt, std::move(issuance.error), issuance.client_fault, {}};
    Completion out{std::nullopt, std::nullopt, false, issuance.issued->serial};
    if (auto stored = co_await store_certificate(state, order.id, issuance); !stored) {
        out.error = std::move(stored).error();
        co_return out;
    }
    if (issuance.local && context.db != nullptr)
        co_await run_blocking(state, [&] {
            record_issued_certificate(context, *issuance.local);
            return true;
        });
    auto marked = co_await mark_valid(state, order.id);
    if (marked)
        out.order = std::move(marked).value();
    else
        out.error = std::move(marked).error();
    co_return out;
}

}  // namespace

LocalIssuanceContext local_issuance_context(EngineState& state) {
    LocalIssuanceContext context;
    if (state.cached_ca) context.cached_ca.emplace(CachedCa{state.cached_ca_mutex, *state.cached_ca});
    context.ca_id = state.settings.ca_id;
    context.state_dir = state.settings.state_dir;
    if (state.settings.lockbox_passphrase) context.lockbox_passphrase = state.settings.lockbox_passphrase->view();
    context.cert_validity_days = state.settings.cert_validity_days;
    context.cert_validity_minutes = state.settings.cert_validity_minutes;
    context.cdp_url = state.settings.cdp_url;
    context.aia_base_url = state.settings.aia_base_url;
    context.db = state.db.get();
    return context;
}

awaitable<AcmeResult<Order>> process_finalize(EngineState& state, std::string_view order_id, base::ByteView body) {
    std::string path = "/order/";
    path.append(order_id).append("/finalize");
    auto request = co_await authenticate_kid_request(state, body, path);
    if (!request) co_return base::Err(std::move(request).error());

    std::optional<Order> order = co_await read_order(state, order_id);
    if (!order) co_return base::Err(AcmeError::order_not_found(std::string(order_id)));
    if (order->account_id != request->account.id)
        co_return base::Err(AcmeError::unauthorized("Order belongs to another account"));
    if (order->status != OrderStatus::Ready) co_return base::Err(AcmeError::order_not_ready());
    if (base::UtcTime::now() > order->expires)
        co_return base::Err(AcmeError::invalid_csr("Order has expired; create a new order"));

    if (auto caa = co_await check_order_caa(state, *order, *request->jws.header.kid); !caa)
        co_return base::Err(std::move(caa).error());

    // Everything the client can get wrong is refused while the order is still ready.
    auto csr = read_certificate_request(request->jws);
    if (!csr) co_return base::Err(std::move(csr).error());
    if (auto outside = first_requested_name_outside(*csr, order->identifiers))
        co_return base::Err(
            AcmeError::invalid_csr("CSR contains identifier '" + *outside + "' not present in order authorization"));

    if (auto marked = co_await mark_processing(state, order_id); !marked) co_return base::Err(std::move(marked).error());

    Completion done = co_await complete(state, *order, *csr);
    if (done.error) {
        if (done.client_fault)
            co_await restore_ready(state, order_id);
        else
            co_await mark_invalid(state, order_id, *done.error);
        co_return base::Err(std::move(*done.error));
    }

    if (state.db) {
        auto updated =
            co_await run_blocking(state, [&] { return state.db->update_order_status(order_id, "valid", done.serial); });
        if (!updated)
            log::warn(kTarget, "Failed to persist order {} valid status to DB: {}", order_id, updated.error().to_string());
    }
    co_return std::move(*done.order);
}

}  // namespace drelm::acme::engine
