/*
 * Answers the account requests of the ACME server: creating an account, updating or deactivating
 * one, and changing its key. The three entry points share one shape: issue a fresh nonce, refuse a
 * wrong media type, do the work, then build a reply or an ACME error that carries the nonce.
 * Creation and key change hand the body to the engine, whereas an update is processed here: the
 * signer is authenticated, the payload read, the account written and, on deactivation, its open
 * orders are invalidated. Nothing is written before authentication has succeeded.
 */
#include "acme/endpoints/account_handlers.hpp"

#include <fmt/format.h>

#include "acme/endpoints/acme_objects.hpp"
#include "acme/endpoints/acme_post.hpp"
#include "acme/endpoints/acme_reply.hpp"
#include "acme/engine/account_lookup.hpp"
#include "acme/engine/jws_signature.hpp"
#include "acme/engine/key_change.hpp"
#include "acme/engine/new_account.hpp"
#include "acme/engine/store_writes.hpp"
#include "base/log.hpp"

namespace drelm::acme::endpoints {
namespace {

namespace json = state::json;
namespace log = base::log;
using engine::AcmeError;
using engine::AcmeResult;

constexpr std::string_view kTarget = "drelm_acme::server::handlers";

// An unknown word is an error rather than an absent status, so {"status":"paused"} makes the
// payload unreadable and process_account_update() changes nothing.
json::ReadResult<state::AccountStatus> read_account_status(const json::Node& node) {
    auto text = json::read_string(node);
    if (!text) return base::Err(std::move(text).error());
    if (auto status = state::account_status_from_string(*text)) return *status;
    return base::Err(json::error_at(node, fmt::format("unknown variant `{}`, expected one of `valid`, `deactivated`, "
                                                      "`revoked`",
                                                      engine::quotable_description(*text))));
}

json::ReadResult<AccountUpdateRequest> read_account_update_record(const json::Node& node) {
    // A member missing from the payload stays empty here, which write_update() takes as "leave as
    // stored".
    AccountUpdateRequest out;
    const json::Field fields[] = {
        json::optional("status", out.status, read_account_status),
        json::optional("contact", out.contact, json::read_string_list),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"AccountUpdateRequest", true}, fields));
    return out;
}

// The account reply: the object with its orders URL, then the header fields given.
http::Response account_reply(const EndpointState& state, state::Account account, std::uint16_t status,
                             std::vector<http::HeaderField> headers) {
    // Filled in on the reply's own copy, from the account's id, so the URL does not depend on what
    // the store holds.
    account.orders = orders_url(state, account.id);
    return with_reply_headers(account_json(std::move(account)), status, std::move(headers));
}

// The signature of an update request under the account's key, each refusal logged.
AcmeResult<void> verify_update_signature(const engine::ParsedJws& jws, const state::Account& account) {
    // Without a registered key nothing can be verified, so the request is refused rather than let
    // through.
    if (!account.jwk) {
        log::warn(kTarget, "Account {} has no registered JWK for signature verification", account.id);
        return base::Err(AcmeError::unauthorized("Account has no registered public key"));
    }
    // There are two ways to fail: an error means the check could not be carried out and is passed
    // on as it is, while `false` means it was carried out and the signature does not match, which
    // becomes "unauthorized".
    auto verified = engine::verify_jws_signature(jws, *account.jwk);
    if (!verified) {
        log::warn(kTarget, "JWS verification error for account {}: {}", account.id, verified.error().to_string());
        return base::Err(std::move(verified).error());
    }
    if (!*verified) {
        log::warn(kTarget, "JWS signature verification failed for account {}", account.id);
        return base::Err(AcmeError::unauthorized("JWS signature verification failed"));
    }
    return base::Ok{};
}

// What authentication hands on: the account as read before the checks, which is the reply when
// nothing changes, and the payload, whose signature has been verified by then.
struct AuthenticatedUpdate {
    state::Account account;
    base::Bytes payload;
};

// The account named by the path, authenticated as the request's signer, and the payload.
boost::asio::awaitable<AcmeResult<AuthenticatedUpdate>> authenticated_account(EndpointState& state, const std::string& id,
                                                                         const http::Request& request) {
    engine::EngineState& engine_state = state.engine;
    // The result has two layers: an error when the lookup itself failed, and an empty optional
    // when there is no such account.
    auto found = co_await engine::find_account_by_id(engine_state, id);
    if (!found) co_return base::Err(std::move(found).error());
    if (!found->has_value()) co_return base::Err(AcmeError::account_not_found(id));
    state::Account account = std::move(**found);

    auto jws = engine::parse_jws(engine::request_body_text(base::as_bytes(request.body)));
    if (!jws) co_return base::Err(std::move(jws).error());
    // The nonce is used up as soon as the JWS can be parsed. A request refused by a later check
    // has spent it too, and the client has to go on with the one in the error reply.
    if (!engine_state.nonce_store.consume_nonce(jws->header.nonce)) co_return base::Err(AcmeError::bad_nonce());
    // The signed header must name this very account's URL, so a request signed for another
    // resource cannot be sent here.
    if (auto url = engine::check_jws_url(jws->header.url, account_url(state, id)); !url)
        co_return base::Err(std::move(url).error());
    // A request without `kid` does not say which account signed it, so it cannot be matched with
    // the path.
    if (!jws->header.kid) co_return base::Err(AcmeError::account_required());
    // The signature is checked with the key of the account in the path, so the signer named by
    // `kid` has to be that same account.
    if (engine::account_id_from_kid(*jws->header.kid) != id)
        co_return base::Err(AcmeError::unauthorized("Account does not own this account"));
    if (auto verified = verify_update_signature(*jws, account); !verified)
        co_return base::Err(std::move(verified).error());
    // Checked after the signature, so that only the holder of the key learns that the account is
    // no longer valid. It also means that a deactivated account cannot be updated again.
    if (account.status != state::AccountStatus::Valid) co_return base::Err(AcmeError::account_not_valid());
    co_return AuthenticatedUpdate{std::move(account), std::move(jws->payload)};
}

// Writes the update: only the members it gives, on the account as stored now, so that a key
// change or a deactivation that landed since the account was read is kept.
boost::asio::awaitable<AcmeResult<state::Account>> write_update(engine::EngineState& state, const std::string& id,
                                                                const AccountUpdateRequest& update, bool deactivate) {
    if (state.db) {
        // Deactivation is the only status change passed on. A payload with "valid" or "revoked" is
        // readable, but its status is ignored and only its contacts count.
        const std::optional<std::string> status =
            deactivate ? std::optional<std::string>(std::string(state::to_string(state::AccountStatus::Deactivated)))
                       : std::nullopt;
        // The lambda refers to locals of this coroutine, which is fine because the call is awaited
        // here and the frame lives until it is done.
        auto row = co_await run_blocking(state, [&] { return state.db->update_account_fields(id, status, update.contact); });
        if (!row) co_return base::Err(AcmeError::internal("Failed to update account: " + row.error().to_string()));
        // The reply is built from the row as updated, not from the account read during
        // authentication.
        co_return engine::account_from_row(*row);
    }
    // Held until the function returns, so that reading, changing and replacing the account form
    // one step and no other writer holding this lock can come in between.
    auto guard = co_await state.accounts.lock.lock();
    // The account existed during authentication but is looked up again, so it may be gone by now.
    auto stored = state.accounts.value->get(id);
    if (!stored) co_return base::Err(AcmeError::account_not_found(id));
    // A given list replaces the stored one as a whole: an empty `contact` list removes all
    // contacts, an absent one keeps them.
    if (update.contact) stored->contact = *update.contact;
    if (deactivate) stored->status = state::AccountStatus::Deactivated;
    auto written = co_await engine::replace_account_locked(state, std::move(*stored));
    if (!written) co_return base::Err(AcmeError::internal("Failed to update account: " + written.error().to_string()));
    co_return std::move(written).value();
}

// Invalidates the account's orders that could still be finalized; returns how many.
boost::asio::awaitable<std::size_t> invalidate_open_orders(engine::EngineState& state, const std::string& account_id) {
    std::vector<state::Order> listed;
    {
        // The shared lock covers only the listing and is released before the loop, which waits for
        // each order's turn and saves it.
        auto guard = co_await state.orders.lock.lock_shared();
        listed = state.orders.value->list_by_account(account_id);
    }
    std::size_t count = 0;
    for (const state::Order& seen : listed) {
        // Spares finished orders the wait for a turn; the check on the fresh copy below is the one
        // that decides.
        if (state::is_final(seen.status)) continue;
        // Each order within its turn, read again there: a finalization may have ended it since.
        auto turn = co_await state.order_writes.lock(seen.id);
        std::optional<state::Order> order = co_await engine::read_order(state, seen.id);
        if (!order || state::is_final(order->status)) continue;
        order->status = state::OrderStatus::Invalid;
        // A file store that cannot keep the change has logged it.
        (void)co_await engine::save_order(state, std::move(*order), state::OrderChange::Update);
        // Counts the orders set to invalid in this call. Of three listed orders, one already
        // final, one finalized before its turn came and one still open, only the last is counted,
        // giving 1.
        ++count;
    }
    co_return count;
}

boost::asio::awaitable<AcmeResult<state::Account>> process_account_update(EndpointState& state, const std::string& id,
                                                                          const http::Request& request) {
    auto authenticated = co_await authenticated_account(state, id, request);
    if (!authenticated) co_return base::Err(std::move(authenticated).error());
    // Read only after authentication, so an unreadable payload from the wrong signer is still
    // refused and not answered with the account.
    const auto update = read_account_update(authenticated->payload);
    // A POST-as-GET, or nothing readable: nothing changes.
    if (!update) co_return std::move(authenticated->account);
    const bool deactivate = update->status == state::AccountStatus::Deactivated;
    // The account is written first: if that fails, the request ends here and its orders stay as
    // they were.
    auto written = co_await write_update(state.engine, id, *update, deactivate);
    if (!written) co_return base::Err(std::move(written).error());
    if (deactivate) {
        const std::size_t invalidated = co_await invalidate_open_orders(state.engine, id);
        if (invalidated > 0)
            log::info(kTarget, "Account {} deactivated: invalidated {} pending orders (RFC 8555 §7.3.6)", id, invalidated);
    }
    co_return std::move(written).value();
}

}  // namespace

// Empty and unreadable payloads give the same empty result, and the reason for a failed read is
// dropped. The payload `{}` is different: it gives an update without members, which goes through
// the write but alters neither status nor contacts.
std::optional<AccountUpdateRequest> read_account_update(base::ByteView payload) {
    if (payload.empty()) return std::nullopt;
    auto update = json::read_document<AccountUpdateRequest>(base::as_text(payload), read_account_update_record);
    if (!update) return std::nullopt;
    return std::move(update).value();
}

// Creates an account or finds the existing one: 201 and a raised counter when it is new, 200 when
// it was already there. Both replies carry its URL in `location`.
boost::asio::awaitable<http::Response> new_account(EndpointState& state, const http::Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    if (auto refused = refuse_unsupported_media_type(request, nonce)) co_return std::move(*refused);
    auto result = co_await engine::process_new_account(state.engine, base::as_bytes(request.body));
    if (!result) co_return acme_error_response(result.error(), nonce);
    if (result->created) http::ServerMetrics::increment(state.engine.metrics.accounts_created);
    // Taken before the account is moved into the reply, since the id moves with it.
    const std::string location = account_url(state, result->account.id);
    co_return account_reply(state, std::move(result->account), result->created ? 201 : 200,
                            {{"content-type", "application/json"}, {"location", location}, {"Replay-Nonce", nonce}});
}

// The id is taken by value so that the coroutine's frame owns it across suspensions. The request
// is only referred to, so the caller has to keep it alive until the coroutine has finished.
boost::asio::awaitable<http::Response> update_account(EndpointState& state, std::string id,
                                                      const http::Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    if (auto refused = refuse_unsupported_media_type(request, nonce)) co_return std::move(*refused);
    auto account = co_await process_account_update(state, id, request);
    if (!account) co_return acme_error_response(account.error(), nonce);
    // Also the answer when nothing was changed: a POST-as-GET gets the account as it was read,
    // with the same status 200.
    co_return account_reply(state, std::move(account).value(), 200,
                            {{"content-type", "application/json"}, {"Replay-Nonce", nonce}});
}

boost::asio::awaitable<http::Response> key_change(EndpointState& state, const http::Request& request) {
    const std::string nonce = state.engine.nonce_store.issue_nonce();
    if (auto refused = refuse_unsupported_media_type(request, nonce)) co_return std::move(*refused);
    auto account = co_await engine::process_key_change(state.engine, base::as_bytes(request.body));
    if (!account) {
        // Refused key changes are logged here; for updates it is the signature check that logs its
        // refusals.
        log::warn(kTarget, "ACME key change failed: {}", account.error().to_string());
        co_return acme_error_response(account.error(), nonce);
    }
    log::info(kTarget, "Account key changed successfully: {}", account->id);
    // As in new_account(), the URL has to be built before the account is moved away.
    const std::string location = account_url(state, account->id);
    co_return account_reply(state, std::move(account).value(), 200,
                            {{"content-type", "application/json"}, {"location", location}, {"Replay-Nonce", nonce}});
}

}  // namespace drelm::acme::endpoints
