/*
 * Both lookups choose between two sources by whether `state.db` is set: a blocking query handed to
 * `run_blocking`, whose outcome goes through `from_db`, or the account store read under its shared
 * lock. An account that does not exist is a success holding an empty optional, so a caller tests
 * the result first and the optional second.
 */
#include "acme/engine/account_lookup.hpp"

#include <string>

#include <fmt/format.h>

#include "base/uuid.hpp"

namespace drelm::acme::engine {
namespace {

using DbAccount = db::DbStore::Result<std::optional<db::StoredAccount>>;

AcmeResult<std::optional<state::Account>> from_db(DbAccount found) {
    if (!found) return base::Err(AcmeError::internal("Failed to look up account: " + found.error().to_string()));
    if (!found->has_value()) return std::optional<state::Account>{};
    return std::optional<state::Account>(account_from_row(**found));
}

}  // namespace

state::Account account_from_row(const db::StoredAccount& row) {
    state::Account account;
    account.id = row.id;
    // The match is exact and case-sensitive: "Valid" with a capital would come out as Deactivated.
    account.status = row.status == "valid"     ? state::AccountStatus::Valid
                     : row.status == "revoked" ? state::AccountStatus::Revoked
                                               : state::AccountStatus::Deactivated;
    account.contact = row.contact;
    account.terms_of_service_agreed = row.terms_agreed;
    account.created_at = row.created_at;
    // The row's `account_id` column holds the key's thumbprint, not the id that clients name; that
    // is why the thumbprint lookup below queries by `account_id`.
    account.jwk_thumbprint = row.account_id;
    if (row.jwk) {
        auto key = state::parse_jwk_json(*row.jwk);
        if (key) account.jwk = std::move(key).value();
    }
    return account;
}

boost::asio::awaitable<AcmeResult<std::optional<state::Account>>> find_account_by_id(EngineState& state,
                                                                                     std::string_view id) {
    if (state.db) {
        // Only a UUID can name a row; anything else is simply no account.
        if (!base::Uuid::parse(id)) co_return std::optional<state::Account>{};
        // The lambda captures by reference, which holds because the coroutine stays suspended
        // until the query has finished. The characters behind `id` belong to the caller and must
        // outlive the whole await.
        co_return from_db(co_await run_blocking(state, [&] { return state.db->get_account_by_id(id); }));
    }
    // The guard lives in the coroutine's frame until the result has been built, so the read is
    // covered by the lock.
    auto guard = co_await state.accounts.lock.lock_shared();
    co_return state.accounts.value->get(id);
}

boost::asio::awaitable<AcmeResult<std::optional<state::Account>>> find_account_by_thumbprint(
    EngineState& state, std::string_view thumbprint) {
    if (state.db)
        co_return from_db(co_await run_blocking(state, [&] { return state.db->get_account_by_account_id(thumbprint); }));
    auto guard = co_await state.accounts.lock.lock_shared();
    co_return state.accounts.value->find_by_thumbprint(thumbprint);
}

}  // namespace drelm::acme::engine
