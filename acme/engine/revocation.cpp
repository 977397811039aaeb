/*
 * Carries out an ACME revocation request, from the signed body to the stored record.
 * process_revocation opens the request, takes the certificate and its serial from the payload, and
 * has authorize decide whether the signer may revoke it, either as the issuing account or as
 * holder of the certificate's key. The serial then ties together the certificate store, the
 * revocation list and the database. The revocation list decides whether a certificate counts as
 * revoked here; the database is written afterwards, and its failure does not undo the revocation.
 */
#include "acme/engine/revocation.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/engine/der_readers.hpp"
#include "acme/engine/jws_signature.hpp"
#include "acme/engine/request_front.hpp"
#include "acme/state/revocation.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/der/pem.hpp"
#include "db/records.hpp"

namespace drelm::acme::engine {
namespace {

namespace json = state::json;
namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::server::processing";
// Stands in the database both as the revoker of the certificate and as the actor of the audit
// entry.
constexpr std::string_view kRevoker = "acme";
constexpr std::string_view kComment = "Revoked via ACME protocol";

struct RevocationRequest {
    std::string certificate;  // base64url DER
    // Left empty when the client gives no reason; process_revocation then uses code 0. Whether a
    // given code is acceptable is settled there too, not while reading.
    std::optional<std::uint8_t> reason;
};

// The field table refers to the members of the local record, and read_struct fills them through
// it, so the record is returned only after that call has succeeded.
json::ReadResult<RevocationRequest> read_revocation_request(const json::Node& node) {
    RevocationRequest out;
    const json::Field fields[] = {
        json::required("certificate", out.certificate, json::read_string),
        json::optional("reason", out.reason, json::read_u8),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"RevocationRequest", true}, fields));
    return out;
}

// The account issued the certificate when one of its valid orders names, by its certificate
// URL, a stored bundle of this serial. The account's orders come from the order store's account
// index and the bundles of the serial from the certificate store's serial index.
boost::asio::awaitable<AcmeResult<void>> check_account_issued(EngineState& state, const state::Account& account,
                                                              const std::string& serial) {
    // The orders are copied out so that the order lock is released before the certificate lock is
    // taken; the two are never held together here.
    std::vector<state::Order> orders;
    {
        auto guard = co_await state.orders.lock.lock_shared();
        orders = state.orders.value->list_by_account(account.id);
    }
    // Held until the function returns, because the bundle pointers below come from the store and
    // are used under this lock.
    auto guard = co_await state.certificates.lock.lock();
    state::CertStore& store = *state.certificates.value;
    const std::vector<std::string> candidates = store.ids_with_serial(serial);
    for (const state::Order& order : orders) {
        // An order that is not valid, or has no certificate URL yet, proves no issuance.
        if (order.status != state::OrderStatus::Valid || !order.certificate) continue;
        // The certificate's id is the end of its URL: one ending in "/cert/abc" gives "abc". The
        // view points into the order, which outlives this pass of the loop.
        const std::string_view id = last_path_segment(*order.certificate);
        if (std::find(candidates.begin(), candidates.end(), id) == candidates.end()) continue;
        const state::PersistentCertBundle* bundle = store.get(id);
        // The bundle itself is checked again, so an index entry whose bundle is absent, has no
        // metadata or carries another serial does not count as proof.
        if (bundle != nullptr && bundle->metadata && bundle->metadata->serial == serial) co_return base::Ok{};
    }
    co_return base::Err(AcmeError::unauthorized("Account did not issue this certificate"));
}

// Issued here: a stored bundle of this serial holds exactly the certificate sent.
boost::asio::awaitable<AcmeResult<void>> check_issued_here(EngineState& state, const std::string& serial,
                                                           base::ByteView der) {
    auto guard = co_await state.certificates.lock.lock();
    state::CertStore& store = *state.certificates.value;
    // The serial only narrows the search. On the key-based path the sender supplies both key and
    // certificate, and could make a certificate of its own with any serial, so the full contents
    // must match as well.
    for (const std::string& id : store.ids_with_serial(serial)) {
        const state::PersistentCertBundle* bundle = store.get(id);
        if (bundle == nullptr || !bundle->metadata || bundle->metadata->serial != serial) continue;
        const auto block = core::der::pem_decode(bundle->certificate_pem);
        // The four-iterator form of std::equal also compares lengths, so a certificate that merely
        // begins with the same bytes does not match.
        if (block && std::equal(block->der.begin(), block->der.end(), der.begin(), der.end())) co_return base::Ok{};
    }
    co_return base::Err(AcmeError::unauthorized("Not authorized to revoke this certificate"));
}

// Chooses the proof by what the header carries. With a kid, the account's stored key must verify
// the signature and the account must have issued the certificate; a jwk beside it is not looked
// at. With a jwk alone, the certificate's own key takes the account's place. With neither, the
// request is refused.
boost::asio::awaitable<AcmeResult<void>> authorize(EngineState& state, const ParsedJws& jws,
                                                   const std::string& serial, base::ByteView der) {
    if (jws.header.kid) {
        auto account = co_await authenticate_kid(state, jws);
        if (!account) co_return base::Err(std::move(account).error());
        co_return co_await check_account_issued(state, *account, serial);
    }
    if (jws.header.jwk) {
        // The signature shows that the sender holds the key in the header, and the next check that
        // this key is the certificate's. Either one alone would prove nothing about the right to
        // revoke.
        if (auto verified = require_valid_signature(jws, *jws.header.jwk); !verified)
            co_return base::Err(std::move(verified).error());
        if (auto matches = check_jwk_matches_certificate(*jws.header.jwk, der); !matches)
            co_return base::Err(std::move(matches).error());
        co_return co_await check_issued_here(state, serial, der);
    }
    co_return base::Err(AcmeError::unauthorized("No authorization provided"));
}

// The database's record of the revocation: the certificate row marked, the revocation and its
// event in one transaction, then the audit entry. Best effort: a failure is logged, not returned.
boost::asio::awaitable<void> record_in_database(EngineState& state, const std::string& serial,
                                                db::RevocationReason reason) {
    // The lambda captures by reference, which holds because this coroutine waits for it to finish
    // before its frame and arguments go away.
    auto recorded = co_await run_blocking(state, [&]() -> db::DbStore::Result<void> {
        const auto revoked =
            state.db->revoke_certificate(serial, reason, kRevoker, std::nullopt, std::string(kComment));
        // Returning here skips the audit entry, so the log never reports a revocation that the
        // database refused.
        if (!revoked) return base::Err(revoked.error());
        return state.db->insert_audit_log(db::AuditAction::Kind::CertificateRevoked, kRevoker,
                                          db::AuditTargetType::certificate(serial),
                                          db::revoked_certificate_audit_details(reason, std::string(kComment)));
    });
    if (!recorded) log::warn(kTarget, "Failed to record revocation in database: {}", recorded.error().to_string());
}

}  // namespace

// The steps run from refusal to record: nothing is stored until the request is authorized and its
// reason accepted, and once the record is saved the remaining steps no longer change the answer.
boost::asio::awaitable<AcmeResult<void>> process_revocation(EngineState& state, base::ByteView body) {
    // Comes before the request is opened, so a request refused here does not use up its nonce.
    if (state.signer)
        co_return base::Err(
            AcmeError::unauthorized("Revocation is managed by the external CA; contact the CA administrator"));

    // Only the request is opened here, without authenticating an account, because a revocation may
    // be signed by the certificate's key instead.
    auto opened = open_request(state, body, "/revoke-cert");
    if (!opened) co_return base::Err(std::move(opened).error());
    const ParsedJws& jws = *opened;

    auto request = read_jws_payload<RevocationRequest>(jws, read_revocation_request);
    if (!request) co_return base::Err(std::move(request).error());
    // The certificate is decoded before the signature is checked, because authorize needs the
    // serial and the bytes to know what the signer must be matched against.
    auto der = b64url_decode_described(request->certificate);
    if (!der) co_return base::Err(AcmeError::invalid_csr("Invalid certificate encoding: " + der.error()));
    auto serial = certificate_serial_hex(*der);
    if (!serial) co_return base::Err(AcmeError::invalid_csr("Cannot parse certificate: " + serial.error()));

    if (auto authorized = co_await authorize(state, jws, *serial, *der); !authorized)
        co_return base::Err(std::move(authorized).error());

    const std::uint8_t code = request->reason.value_or(0);
    // Checked after authorization, so only a signer entitled to revoke the certificate is told
    // that the code is bad.
    const std::optional<db::RevocationReason> reason = db::reason_from_code(code);
    if (!reason) co_return base::Err(AcmeError::bad_revocation_reason(code));

    {
        // One lock covers both the lookup and the insertion. Of two requests for the same serial
        // arriving together, the second finds the first one's record and gets the already-revoked
        // error.
        auto guard = co_await state.revocations.lock.lock();
        if (state.revocations.value.contains(*serial)) co_return base::Err(AcmeError::already_revoked(*serial));
        // The serial is copied because the steps below still need it; the certificate bytes are
        // moved, as this is their last use.
        state::RevokedCertificate record{*serial, std::move(der).value(), base::UtcTime::now(), code};
        auto added = state::add_revocation(state.revocations.value, std::move(record), state.settings.state_dir);
        // A failed save ends the request here, leaving the cached CRL, the database and the
        // counter untouched.
        if (!added)
            co_return base::Err(AcmeError::internal("Failed to persist revocation: " + added.error().to_string()));
    }
    // Must follow the insertion: if the cache were dropped first, a CRL rebuilt in between would
    // lack this serial and be cached again.
    invalidate_crl_cache(state);
    // Runs after the revocation lock is released, so a slow database does not hold up other
    // revocations, though this request does wait for it.
    if (state.db) co_await record_in_database(state, *serial, *reason);
    http::ServerMetrics::increment(state.metrics.certificates_revoked);
    log::info(kTarget, "Certificate {} revoked via ACME (reason: {})", *serial, code);
    co_return base::Ok{};
}

}  // namespace drelm::acme::engine
