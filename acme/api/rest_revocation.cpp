/*
 * Records a revocation for a serial and answers whether a serial is revoked. Both handlers find
 * the stored certificate whatever the letter case of the path, then work with the serial in its
 * summary, because the revocation list is keyed by that. Each lock is released before the next one
 * is taken, so the revoking handler looks at the revocation list twice: once before the
 * certificate lookup and once under the exclusive lock that covers the insert.
 */
#include "acme/api/rest_revocation.hpp"

#include <fmt/format.h>

#include "acme/api/api_error.hpp"
#include "acme/api/certificate_lookup.hpp"
#include "acme/engine/unicode_text.hpp"
#include "acme/state/revocation.hpp"
#include "base/log.hpp"
#include "core/der/pem.hpp"
#include "db/records.hpp"

namespace drelm::acme::api {
namespace {

namespace log = base::log;
using boost::asio::awaitable;
using http::Response;

constexpr std::string_view kTarget = "drelm_acme::server::api";

Response not_found(std::string_view serial) {
    return api_error(404, fmt::format("Certificate with serial '{}' not found.", serial));
}

// A null entry means "valid". The entry may point into the revocation map, so a caller passing
// such a pointer has to hold the lock until this returns. The members come out in the order they
// are set here.
Response status_answer(std::string_view serial, const state::RevokedCertificate* entry) {
    nlohmann::ordered_json body;
    body["serial"] = serial;
    if (entry == nullptr) {
        body["status"] = "valid";
    } else {
        body["status"] = "revoked";
        body["revoked_at"] = base::format_rfc3339_plus_offset(entry->revoked_at);
        body["reason"] = entry->reason;
    }
    return Response::json(200, compact_json(body));
}

// The certificate DER of the bundle's first PEM block; empty when there is none.
base::Bytes first_block_der(std::string_view pem) {
    // A bundle that does not decode gives empty DER and no error, so it does not stop the
    // revocation from being recorded.
    auto block = core::der::pem_decode(pem);
    if (!block) return {};
    return std::move(block->der);
}

}  // namespace

base::json::ReadResult<RevokeRequest> read_revoke_request(const base::json::Node& node) {
    RevokeRequest request;
    const base::json::Field fields[] = {base::json::optional("reason", request.reason, base::json::read_u8)};
    DRELM_TRY_VOID(base::json::read_struct(node, {"RevokeRequest", false}, fields));
    return request;
}

awaitable<Response> api_revoke_certificate(endpoints::EndpointState& state, state::ApiKey key, std::string serial,
                                           RevokeRequest request) {
    // The scope is checked first, so a key without admin rights learns nothing about the signer or
    // the serial.
    if (auto refused = scope_refusal(key, state::ApiKeyScope::Admin)) co_return std::move(*refused);
    engine::EngineState& engine = state.engine;
    if (engine.signer)
        co_return api_error(403, "Revocation is managed by the external CA; contact the CA administrator");
    const std::uint8_t reason = request.reason.value_or(0);
    // Judged before the lookup: reason 7 gets 400 even for an unknown serial.
    if (!db::reason_from_code(reason)) co_return api_error(400, fmt::format("Unsupported revocation reason: {}", reason));

    const std::string already = fmt::format("Certificate '{}' is already revoked.", serial);
    const std::string lowered = engine::lower_case_unicode(serial);
    {
        // Catches entries whose certificate has left the store: with "beef" recorded, "BEEF" is
        // lowered and gets 409, where the lookup below would lead to 404.
        auto guard = co_await engine.revocations.lock.lock_shared();
        const auto& revocations = engine.revocations.value;
        if (revocations.contains(serial) || revocations.contains(lowered)) co_return api_error(409, already);
    }
    std::optional<state::PersistentCertBundle> bundle;
    {
        auto guard = co_await engine.certificates.lock.lock();
        bundle = find_certificate_by_serial(*engine.certificates.value, serial);
    }
    // Without a summary there is no recorded serial to key the entry by, so such a bundle counts
    // as not found.
    if (!bundle || !bundle->metadata) co_return not_found(serial);
    const std::string& recorded_serial = bundle->metadata->serial;
    {
        auto guard = co_await engine.revocations.lock.lock();
        // Checked again because another request may have revoked the same certificate while no
        // lock was held.
        if (engine.revocations.value.contains(recorded_serial)) co_return api_error(409, already);
        state::RevokedCertificate entry{recorded_serial, first_block_der(bundle->certificate_pem),
                                        base::UtcTime::now(), reason};
        // The exclusive lock stays held through the write, so no reader sees an entry that a
        // failed write then takes out.
        auto added = state::add_revocation(engine.revocations.value, std::move(entry), engine.settings.state_dir);
        if (!added) co_return api_error(500, "Failed to record revocation.");
    }
    engine::invalidate_crl_cache(engine);
    log::info(kTarget, "API revoked certificate serial={} by key '{}' reason={}", serial, key.name, reason);

    // Carries the path's spelling of the serial; the DER stays empty because the answer does not
    // use it.
    const state::RevokedCertificate answered{serial, {}, base::UtcTime::now(), reason};
    co_return status_answer(serial, &answered);
}

awaitable<Response> api_certificate_status(endpoints::EndpointState& state, std::string serial) {
    engine::EngineState& engine = state.engine;
    std::optional<state::PersistentCertBundle> bundle;
    {
        auto guard = co_await engine.certificates.lock.lock();
        bundle = find_certificate_by_serial(*engine.certificates.value, serial);
    }
    // A stored certificate is judged by its own serial; an entry without one (revoked through
    // ACME, then dropped from the store) by the lower-cased path text.
    const std::string key =
        bundle && bundle->metadata ? bundle->metadata->serial : engine::lower_case_unicode(serial);
    {
        auto guard = co_await engine.revocations.lock.lock_shared();
        // The answer is built while the shared lock is held, as it reads the entry in place.
        if (const auto it = engine.revocations.value.find(key); it != engine.revocations.value.end())
            co_return status_answer(serial, &it->second);
    }
    // Only now is a missing certificate a 404: a recorded revocation has already been answered
    // above.
    if (!bundle || !bundle->metadata) co_return not_found(serial);
    co_return status_answer(serial, nullptr);
}

}  // namespace drelm::acme::api
