/*
 * Lets an account read its orders, order list, authorizations and certificates, and deactivate one
 * of its authorizations, all from the stores in EngineState. Reads work under shared locks,
 * compare the owning account's id with the requester's and hand back copies. Deactivation runs in
 * two stages: the order store and the authorization maps are changed under exclusive locks, then,
 * with those released and a database configured, the changes noted in a Deactivated record are
 * written there. Where both locks are held together, the maps' is taken first; the opposite order
 * could deadlock against the other functions here.
 */
#include "acme/engine/owned_resources.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"

namespace drelm::acme::engine {
namespace {

namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::server::processing";

AcmeError not_owner(std::string_view what) {
    return AcmeError::unauthorized(fmt::format("Account does not own this {}", what));
}

// The account an authorization belongs to; the caller holds the order store's lock. An order
// that is no longer held leaves the account the authorization was made for, which is the same.
std::string owner_of(const Authorization& authz, const state::OrderStore& orders) {
    // A pre-authorization has no order to look up, so the account recorded in it decides at once.
    if (!authz.is_preauthorization()) {
        if (const state::Order* order = orders.find(authz.order_id)) return order->account_id;
    }
    return authz.account_id;
}

// Orders in other states are left as they are: deactivating an authorization behind a Valid order,
// for instance, does not change that order.
bool invalidated_by_deactivation(state::OrderStatus status) {
    return status == state::OrderStatus::Pending || status == state::OrderStatus::Ready;
}

// What a deactivation changed, for the database's copy.
struct Deactivated {
    // The state after the change, which is also what the requester gets back.
    Authorization authorization;
    // Ids of the challenges that were pending or processing just before the change.
    std::vector<std::string> invalidated_challenges;
    // Unset for a pre-authorization, for an order the store no longer holds and for one that was
    // neither pending nor ready.
    std::optional<std::string> invalidated_order;
};

// The order an authorization was made for; empty for a pre-authorization or an unknown id.
boost::asio::awaitable<std::string> order_of_authorization(EngineState& state, const std::string& authz_id) {
    // The shared lock ends with this function, so the answer is a hint for choosing the turn; the
    // caller looks the authorization up again under the exclusive lock.
    auto maps = co_await state.authorizations.lock.lock_shared();
    const Authorization* authz = state.authorizations.value.find_authorization(authz_id);
    if (authz == nullptr || authz->is_preauthorization()) co_return std::string();
    co_return authz->order_id;
}

// Within the turn of the authorization's order, so that a finalization of it cannot overwrite the
// invalidation. The locks stay held while the order's file is written on the blocking pool;
// deactivations are rare.
boost::asio::awaitable<AcmeResult<Deactivated>> deactivate_in_maps(EngineState& state, const std::string& authz_id,
                                                                   const state::Account& requester) {
    // The order id has to be known before its turn can be awaited, and the turn comes before both
    // store locks, so a wait for it does not hold up other users of the maps.
    const std::string turn_id = co_await order_of_authorization(state, authz_id);
    auto turn = co_await state.order_writes.lock(turn_id);
    auto maps = co_await state.authorizations.lock.lock();
    auto orders = co_await state.orders.lock.lock();
    AuthorizationMaps& store = state.authorizations.value;
    // In place: the maps' lock is held until the deactivation below.
    const Authorization* authz = store.find_authorization(authz_id);
    // It may have gone since the first lookup, when no lock was held.
    if (!authz) co_return base::Err(AcmeError::authorization_not_found(authz_id));
    // Ownership is judged before status, so another account gets the same refusal whatever state
    // the authorization is in.
    if (owner_of(*authz, *state.orders.value) != requester.id) co_return base::Err(not_owner("authorization"));
    if (authz->status != AuthorizationStatus::Pending && authz->status != AuthorizationStatus::Valid)
        co_return base::Err(AcmeError::malformed(
            fmt::format("Cannot deactivate authorization in {} state", status_name(authz->status))));

    Deactivated out;
    if (!authz->is_preauthorization()) {
        // This is a copy: setting its status below leaves the held order untouched until the
        // commit.
        auto order = state.orders.value->get(authz->order_id);
        if (order && invalidated_by_deactivation(order->status)) {
            order->status = state::OrderStatus::Invalid;
            // Within this block the name hides the authorization maps' `store` declared above.
            const state::OrderStore& store = *state.orders.value;
            // The lambda may capture by reference because this coroutine is suspended, with its
            // locals alive, until the write has ended. The file comes before the memory: if the
            // write fails, the return below leaves the held order and the authorization as they
            // were.
            auto kept = co_await run_blocking(state, [&] { return store.write_file(*order, state::OrderChange::Update); });
            if (!kept)
                co_return base::Err(AcmeError::internal(
                    fmt::format("Failed to invalidate order {}: {}", authz->order_id, kept.error().to_string())));
            state.orders.value->commit(std::move(*order), state::OrderChange::Update);
            out.invalidated_order = authz->order_id;
        }
    }
    // Gathered before the deactivation, since the choice depends on the statuses the challenges
    // have until then. With one valid and two pending challenges, the two pending ids are listed.
    for (const Challenge& challenge : authz->challenges)
        if (challenge.status == ChallengeStatus::Pending || challenge.status == ChallengeStatus::Processing)
            out.invalidated_challenges.push_back(challenge.id);
    auto changed = store.deactivate_authorization(authz_id);
    // The status was checked above under the same lock.
    if (!changed) co_return base::Err(AcmeError::internal(changed.error().to_string()));
    out.authorization = std::move(changed).value();
    co_return out;
}

// Works from the record alone, with the stores' locks already released. A failed write is logged
// and the next one is still tried, so one bad statement does not hold back the others, and the
// caller's answer stays the same.
boost::asio::awaitable<void> mirror_deactivation(EngineState& state, const Deactivated& done) {
    const std::string& authz_id = done.authorization.id;
    auto authz_written =
        co_await run_blocking(state, [&] { return state.db->update_authorization_status(authz_id, "deactivated"); });
    if (!authz_written)
        log::warn(kTarget, "Failed to persist authorization {} status to DB: {}", authz_id,
                  authz_written.error().to_string());
    for (const std::string& challenge_id : done.invalidated_challenges) {
        auto written = co_await run_blocking(
            state, [&] { return state.db->update_challenge_status(challenge_id, "invalid", std::nullopt); });
        if (!written)
            log::warn(kTarget, "Failed to persist challenge {} status to DB: {}", challenge_id,
                      written.error().to_string());
    }
    // Nothing is written for the order unless its invalidation was committed in the store.
    if (done.invalidated_order) {
        const std::string& order_id = *done.invalidated_order;
        auto written =
            co_await run_blocking(state, [&] { return state.db->update_order_status(order_id, "invalid", std::nullopt); });
        if (!written)
            log::warn(kTarget, "Failed to persist order {} invalid status to DB: {}", order_id,
                      written.error().to_string());
    }
}

}  // namespace

std::string_view status_name(AuthorizationStatus status) {
    switch (status) {
    case AuthorizationStatus::Pending: return "Pending";
    case AuthorizationStatus::Valid: return "Valid";
    case AuthorizationStatus::Invalid: return "Invalid";
    case AuthorizationStatus::Deactivated: return "Deactivated";
    case AuthorizationStatus::Expired: return "Expired";
    case AuthorizationStatus::Revoked: return "Revoked";
    }
    // Reached just for a value outside the enumerators above; the switch has no default, so a
    // compiler can warn when a new status is not handled.
    return "Pending";
}

boost::asio::awaitable<AcmeResult<state::Order>> read_owned_order(EngineState& state, std::string_view order_id,
                                                                 const state::Account& reader) {
    std::optional<state::Order> order;
    {
        // The inner scope drops the lock once the copy is made; the checks below need no lock.
        auto guard = co_await state.orders.lock.lock_shared();
        order = state.orders.value->get(order_id);
    }
    if (!order) co_return base::Err(AcmeError::order_not_found(std::string(order_id)));
    if (order->account_id != reader.id) co_return base::Err(not_owner("order"));
    co_return std::move(*order);
}

boost::asio::awaitable<AcmeResult<std::vector<std::string>>> list_owned_order_ids(EngineState& state,
                                                                                 std::string_view account_id,
                                                                                 const state::Account& reader) {
    // Decided by comparing ids before the store is touched, so an account id that does not exist
    // is refused the same way as somebody else's.
    if (reader.id != account_id) co_return base::Err(not_owner("account"));
    std::vector<state::Order> orders;
    {
        auto guard = co_await state.orders.lock.lock_shared();
        orders = state.orders.value->list_by_account(account_id);
    }
    std::vector<std::string> ids;
    ids.reserve(orders.size());
    // The orders are local copies, so their ids can be moved out. An account without orders gets
    // an empty list, not an error.
    for (state::Order& order : orders) ids.push_back(std::move(order.id));
    co_return ids;
}

boost::asio::awaitable<AcmeResult<Authorization>> read_owned_authorization(EngineState& state,
                                                                          std::string_view authz_id,
                                                                          const state::Account& reader) {
    // Held until the return, because `authz` points into the maps and is copied out by the last
    // line.
    auto maps = co_await state.authorizations.lock.lock_shared();
    const Authorization* authz = state.authorizations.value.find_authorization(authz_id);
    if (!authz) co_return base::Err(AcmeError::authorization_not_found(std::string(authz_id)));
    std::string owner;
    {
        auto orders = co_await state.orders.lock.lock_shared();
        owner = owner_of(*authz, *state.orders.value);
    }
    if (owner != reader.id) co_return base::Err(not_owner("authorization"));
    co_return *authz;
}

boost::asio::awaitable<AcmeResult<state::PersistentCertBundle>> read_owned_certificate(EngineState& state,
                                                                                      std::string_view certificate_id,
                                                                                      const state::Account& reader) {
    std::optional<std::string> owner;
    {
        auto guard = co_await state.orders.lock.lock_shared();
        // The certificate id is looked up as an order id. The account is moved out of a copy, and
        // this lock is released before the certificate store's is taken.
        if (auto order = state.orders.value->get(certificate_id)) owner = std::move(order->account_id);
    }
    std::optional<state::PersistentCertBundle> bundle;
    {
        // Downloads run side by side: the store's own mutex covers a cache fill from disk.
        auto guard = co_await state.certificates.lock.lock_shared();
        bundle = state.certificates.value->read(certificate_id);
    }
    if (!bundle) co_return base::Err(AcmeError::certificate_not_found(std::string(certificate_id)));
    // An unset owner compares unequal to every id, so a bundle whose order is gone is refused to
    // whoever asks.
    if (owner != reader.id) co_return base::Err(not_owner("certificate"));
    co_return std::move(*bundle);
}

boost::asio::awaitable<AcmeResult<Authorization>> deactivate_owned_authorization(EngineState& state,
                                                                                std::string_view authz_id,
                                                                                const state::Account& requester) {
    // The temporary string lives until this whole statement ends, so the reference the helper
    // takes stays valid across its suspensions.
    auto done = co_await deactivate_in_maps(state, std::string(authz_id), requester);
    if (!done) co_return base::Err(std::move(done).error());
    // The helper has returned by now and its turn and locks are released, so slow database writes
    // do not block other requests.
    if (state.db) co_await mirror_deactivation(state, *done);
    co_return std::move(done->authorization);
}

}  // namespace drelm::acme::engine
