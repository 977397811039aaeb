#include "acme/engine/key_change.hpp"

#include <optional>

#include <fmt/format.h>

#include "acme/engine/account_lookup.hpp"
#include "acme/engine/jwk_thumbprint.hpp"
#include "acme/engine/jws_signature.hpp"
#include "acme/engine/request_front.hpp"
#include "acme/engine/store_writes.hpp"
#include "base/log.hpp"

namespace drelm::acme::engine {
namespace {

namespace json = state::json;

constexpr std::string_view kTarget = "drelm_acme::server::processing";
constexpr std::string_view kPath = "/key-change";

AcmeError key_in_use() { return AcmeError::malformed("New key is already in use by another account"); }
AcmeError old_key_mismatch() { return AcmeError::unauthorized("Old key does not match current account key"); }

// The signature under `key`, a refusal of the check as it is, a signature that does not verify
// as InvalidJws `refusal`.
AcmeResult<void> require_signature(const ParsedJws& jws, const Jwk& key, std::string_view refusal) {
    auto verified = verify_jws_signature(jws, key);
    if (!verified) return base::Err(std::move(verified).error());
    if (!*verified) return base::Err(AcmeError::invalid_jws(std::string(refusal)));
    return base::Ok{};
}

// What the checks established: the account as loaded and the new key with its thumbprint.
struct Change {
    state::Account account;
    Jwk new_key;
    std::string new_thumbprint;
};

boost::asio::awaitable<AcmeResult<Change>> checked_change(EngineState& state, base::ByteView body) {
    const std::string key_change_url = state.settings.external_url + std::string(kPath);
    // Parse, nonce, url.
    auto opened = open_request(state, body, kPath);
    if (!opened) co_return base::Err(std::move(opened).error());
    const ParsedJws& outer = *opened;

    if (!outer.header.kid) co_return base::Err(AcmeError::account_required());
    const std::string id = account_id_from_kid(*outer.header.kid);
    if (id.empty()) co_return base::Err(AcmeError::invalid_jws("Invalid kid format"));
    auto found = co_await find_account_by_id(state, id);
    if (!found) co_return base::Err(std::move(found).error());
    if (!found->has_value()) co_return base::Err(AcmeError::account_not_found(id));
    state::Account account = std::move(**found);
    if (!account.jwk) co_return base::Err(AcmeError::internal("Account has no stored key"));
    if (auto signed_by = require_signature(outer, *account.jwk, "Outer JWS signature verification failed"); !signed_by)
        co_return base::Err(std::move(signed_by).error());
    // As for every request, the status is looked at once the account's own key signed it.
    if (account.status != state::AccountStatus::Valid) co_return base::Err(AcmeError::account_not_valid());

    auto inner_text = jws_payload_to_string(outer.payload);
    if (!inner_text) co_return base::Err(std::move(inner_text).error());
    auto inner = parse_nested_jws(*inner_text);
    if (!inner) co_return base::Err(std::move(inner).error());
    if (!inner->header.jwk) co_return base::Err(AcmeError::invalid_jws("Inner JWS missing new key (jwk)"));
    const Jwk& new_key = *inner->header.jwk;
    if (auto signed_by = require_signature(*inner, new_key, "Inner JWS signature verification failed"); !signed_by)
        co_return base::Err(std::move(signed_by).error());
    if (inner->header.url != key_change_url) co_return base::Err(AcmeError::invalid_jws("Inner JWS URL mismatch"));

    auto request = json::read_document<KeyChangeRequest>(base::as_text(inner->payload), read_key_change_request);
    if (!request)
        co_return base::Err(AcmeError::invalid_jws("Invalid JSON payload: " + quotable_description(request.error())));
    if (request->account != state.settings.external_url + "/acct/" + account.id)
        co_return base::Err(AcmeError::unauthorized("Account URL mismatch"));
    auto current = jwk_thumbprint(*account.jwk);
    if (!current) co_return base::Err(std::move(current).error());
    auto claimed = jwk_thumbprint(request->old_key);
    if (!claimed) co_return base::Err(std::move(claimed).error());
    if (*current != *claimed) co_return base::Err(old_key_mismatch());
    auto new_thumbprint = jwk_thumbprint(new_key);
    if (!new_thumbprint) co_return base::Err(std::move(new_thumbprint).error());
    co_return Change{std::move(account), new_key, std::move(new_thumbprint).value()};
}

// The in-use check and the update under the account store's write lock, on the account as it is
// stored now. The lock stays held while the file is written on the blocking pool, so that no
// other change to the key can pass the check meanwhile; key changes are rare.
boost::asio::awaitable<AcmeResult<state::Account>> change_in_store(EngineState& state, const Change& change) {
    auto guard = co_await state.accounts.lock.lock();
    state::AccountStore& store = *state.accounts.value;
    if (store.find_by_thumbprint(change.new_thumbprint)) co_return base::Err(key_in_use());
    auto stored = store.get(change.account.id);
    if (!stored) co_return base::Err(AcmeError::account_not_found(change.account.id));
    // A key change that won the race has replaced the key this request was signed with.
    if (stored->jwk != change.account.jwk) co_return base::Err(old_key_mismatch());
    if (stored->status != state::AccountStatus::Valid) co_return base::Err(AcmeError::account_not_valid());
    stored->jwk = change.new_key;
    stored->jwk_thumbprint = change.new_thumbprint;
    auto updated = co_await replace_account_locked(state, std::move(*stored));
    if (!updated) co_return base::Err(AcmeError::internal("Failed to update account: " + updated.error().to_string()));
    co_return std::move(updated).value();
}

boost::asio::awaitable<AcmeResult<state::Account>> change_in_database(EngineState& state, const Change& change) {
    auto holder = co_await find_account_by_thumbprint(state, change.new_thumbprint);
    if (!holder) co_return base::Err(std::move(holder).error());
    if (holder->has_value()) co_return base::Err(key_in_use());
    auto text = state::jwk_to_json_text(change.new_key);
    if (!text) co_return base::Err(AcmeError::internal("Failed to serialize JWK: " + text.error()));
    auto row = co_await run_blocking(
        state, [&] { return state.db->update_account_key(change.account.id, change.new_thumbprint, *text); });
    if (!row) {
        // The thumbprint column is UNIQUE: a change to the same key that was written first makes
        // this one fail, and then another account holds the key.
        auto now_held = co_await find_account_by_thumbprint(state, change.new_thumbprint);
        if (now_held && now_held->has_value() && (*now_held)->id != change.account.id) co_return base::Err(key_in_use());
        co_return base::Err(AcmeError::internal("Failed to update account: " + row.error().to_string()));
    }
    state::Account account = change.account;
    account.jwk = change.new_key;
    account.jwk_thumbprint = change.new_thumbprint;
    co_return account;
}

}  // namespace

json::ReadResult<KeyChangeRequest> read_key_change_request(const json::Node& node) {
    KeyChangeRequest out;
    const json::Field fields[] = {
        json::required("account", out.account, json::read_string),
        json::required("oldKey", out.old_key, state::read_request_jwk),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"KeyChangeRequest", true}, fields));
    return out;
}

boost::asio::awaitable<AcmeResult<state::Account>> process_key_change(EngineState& state, base::ByteView body) {
    auto change = co_await checked_change(state, body);
    if (!change) co_return base::Err(std::move(change).error());
    // One co_await per statement: g++ 12 mishandles temporaries of a co_await inside ?:.
    AcmeResult<state::Account> changed = base::Err(AcmeError::internal("Key change not made"));
    if (state.db)
        changed = co_await change_in_database(state, *change);
    else
        changed = co_await change_in_store(state, *change);
    if (!changed) co_return base::Err(std::move(changed).error());
    base::log::info(kTarget, "Account {} key changed to thumbprint {}", changed->id, changed->jwk_thumbprint);
    co_return std::move(changed).value();
}

}  // namespace drelm::acme::engine
