/*
 * Coroutines that move single records between engine callers and the stores of `EngineState`. A
 * save runs in two steps: `write_file` through `run_blocking`, then `commit`, which takes the
 * record by move and so has to come last. A failed first step returns the store's error before
 * `commit` is reached.
 */
#include "acme/engine/store_writes.hpp"

namespace drelm::acme::engine {

boost::asio::awaitable<std::optional<state::Order>> read_order(EngineState& state, std::string_view id) {
    // The guard lives until the coroutine ends, so the result is built before the lock goes. `id`
    // is only a view: its text must outlive the await.
    auto reading = co_await state.orders.lock.lock_shared();
    co_return state.orders.value->get(id);
}

boost::asio::awaitable<base::Result<void, state::StateError>> save_order(EngineState& state, state::Order order,
                                                                         state::OrderChange kind) {
    // Only an update is compared; a create goes straight to the file. The block also ends the
    // shared lock before the exclusive one is requested below.
    if (kind == state::OrderChange::Update) {
        // Memory holds what the order's file holds: an unchanged order has nothing to write.
        auto reading = co_await state.orders.lock.lock_shared();
        // Points into the store, so it is used only while `reading` is held.
        const state::Order* held = state.orders.value->find(order.id);
        if (held != nullptr && *held == order) co_return base::Ok{};
    }
    const state::OrderStore& store = *state.orders.value;
    // Capturing by reference works because the coroutine's frame keeps `order` and `kind` alive
    // while it is suspended here.
    auto written = co_await run_blocking(state, [&] { return store.write_file(order, kind); });
    if (!written) co_return base::Err(std::move(written).error());
    auto writing = co_await state.orders.lock.lock();
    state.orders.value->commit(std::move(order), kind);
    co_return base::Ok{};
}

boost::asio::awaitable<base::Result<void, state::StateError>> save_certificate(EngineState& state, std::string id,
                                                                               state::PersistentCertBundle bundle) {
    const state::CertStore& store = *state.certificates.value;
    auto written = co_await run_blocking(state, [&] { return store.write_file(id, bundle); });
    if (!written) co_return base::Err(std::move(written).error());
    auto writing = co_await state.certificates.lock.lock();
    state.certificates.value->commit(std::move(id), std::move(bundle));
    co_return base::Ok{};
}

boost::asio::awaitable<base::Result<state::Account, state::StateError>> save_new_account(EngineState& state,
                                                                                         state::Account account) {
    const state::AccountStore& store = *state.accounts.value;
    // `true` marks a new account and must match the flag given to `commit`;
    // `replace_account_locked` passes false to both.
    auto written = co_await run_blocking(state, [&] { return store.write_file(account, true); });
    if (!written) co_return base::Err(std::move(written).error());
    auto writing = co_await state.accounts.lock.lock();
    co_return state.accounts.value->commit(std::move(account), true);
}

boost::asio::awaitable<base::Result<state::Account, state::StateError>> replace_account_locked(EngineState& state,
                                                                                               state::Account account) {
    state::AccountStore& store = *state.accounts.value;
    // An id the store doesn't hold gives an empty `held` and goes on to the write.
    if (const std::optional<state::Account> held = store.get(account.id); held && *held == account) co_return account;
    auto written = co_await run_blocking(state, [&] { return store.write_file(account, false); });
    if (!written) co_return base::Err(std::move(written).error());
    co_return store.commit(std::move(account), false);
}

}  // namespace drelm::acme::engine
