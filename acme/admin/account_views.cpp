/*
 * Turns accounts and orders from the engine's stores into the JSON answers of the admin API. Each
 * handler takes a store's shared lock, runs the records through one of the local helpers, and
 * hands the finished value to json_reply. The helpers take no lock themselves and read only the
 * record passed in. Where both stores are needed, the account lock is taken first and the order
 * lock inside it.
 */
#include "acme/admin/account_views.hpp"

#include "acme/admin/json_reply.hpp"

namespace drelm::acme::admin {

namespace {

using nlohmann::json;

// Begins as an array so that an account without contacts gives [] and not null.
json contact_of(const state::Account& account) {
    json contact = json::array();
    for (const std::string& entry : account.contact) contact.push_back(entry);
    return contact;
}

json account_summary(const state::Account& account) {
    return json{{"contact", contact_of(account)},
                {"created", view_time(account.created_at)},
                {"id", account.id},
                {"status", capitalised(state::to_string(account.status))}};
}

// Null for an account without a key. Members the key lacks are left out, so an EC key gives crv,
// kty, x and y while an RSA key gives e, kty and n.
json key_of(const std::optional<state::Jwk>& jwk) {
    if (!jwk) return nullptr;
    json key = json::object();
    key["kty"] = jwk->kty;
    const auto add = [&key](const char* name, const std::optional<std::string>& value) {
        if (value) key[name] = *value;
    };
    add("crv", jwk->crv);
    add("e", jwk->e);
    add("n", jwk->n);
    add("x", jwk->x);
    add("y", jwk->y);
    return key;
}

// Short form for the account view: identifiers are bare values, and finalize and certificate are
// left out; order_item gives the full form.
json account_order(const state::Order& order) {
    json identifiers = json::array();
    for (const auto& identifier : order.identifiers) identifiers.push_back(identifier.value);
    return json{{"created", view_time(order.created_at)},
                {"expires", view_time(order.expires)},
                {"id", order.id},
                {"identifiers", std::move(identifiers)},
                {"status", capitalised(state::to_string(order.status))}};
}

json order_item(const state::Order& order) {
    json identifiers = json::array();
    for (const auto& identifier : order.identifiers)
        identifiers.push_back(json{{"type", identifier.type}, {"value", identifier.value}});
    return json{{"certificate", order.certificate ? json(*order.certificate) : json(nullptr)},
                {"created", view_time(order.created_at)},
                {"expires", view_time(order.expires)},
                {"finalize", order.finalize},
                {"id", order.id},
                {"identifiers", std::move(identifiers)},
                {"status", capitalised(state::to_string(order.status))}};
}

}  // namespace

boost::asio::awaitable<http::Response> admin_list_accounts(const AdminContext& context) {
    auto& accounts = context.engine.accounts;
    const auto guard = co_await accounts.lock.lock_shared();
    json items = json::array();
    for (const state::Account& account : accounts.value->list()) items.push_back(account_summary(account));
    // Counted before the move: braces evaluate left to right, so items would already be moved from
    // when total was read.
    const std::size_t total = items.size();
    co_return json_reply(200, json{{"accounts", std::move(items)}, {"total", total}});
}

// id is taken by value so that the coroutine owns it across its awaits.
boost::asio::awaitable<http::Response> admin_get_account(const AdminContext& context, std::string id) {
    auto& accounts = context.engine.accounts;
    auto& orders = context.engine.orders;
    const auto account_guard = co_await accounts.lock.lock_shared();
    const std::optional<state::Account> account = accounts.value->get(id);
    if (!account) co_return json_reply(404, json{{"error", "Account not found"}});
    // Taken with the account lock still held, so the orders belong to the account as just read;
    // released once they are copied into JSON.
    auto order_guard = co_await orders.lock.lock_shared();
    json account_orders = json::array();
    for (const state::Order& order : orders.value->list_by_account(id)) account_orders.push_back(account_order(order));
    order_guard.unlock();
    // An unset terms_of_service_agreed is reported as false.
    co_return json_reply(200, json{{"contact", contact_of(*account)},
                                   {"created", view_time(account->created_at)},
                                   {"id", account->id},
                                   {"jwk", key_of(account->jwk)},
                                   {"jwk_thumbprint", account->jwk_thumbprint},
                                   {"orders", std::move(account_orders)},
                                   {"status", capitalised(state::to_string(account->status))},
                                   {"terms_agreed", account->terms_of_service_agreed.value_or(false)}});
}

boost::asio::awaitable<http::Response> admin_list_orders(const AdminContext& context) {
    auto& orders = context.engine.orders;
    const auto guard = co_await orders.lock.lock_shared();
    json items = json::array();
    for (const state::Order& order : orders.value->list()) items.push_back(order_item(order));
    const std::size_t total = items.size();
    co_return json_reply(200, json{{"orders", std::move(items)}, {"total", total}});
}

}  // namespace drelm::acme::admin
