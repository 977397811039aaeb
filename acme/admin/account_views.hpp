#pragma once
// The admin views of ACME accounts and orders: every account, one account with its key and its
// orders, and every order. Read-only, behind the admin access layer; each holds the read side of
// the store locks it reads while it builds its answer, so an answer is one consistent view.
// Statuses are the capitalised variant names ("Valid", "Deactivated", "Processing"), times
// RFC 3339 with "+00:00".

#include <utility>  // before any Asio header

#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/admin/admin_context.hpp"
#include "acme/http/http_message.hpp"

namespace drelm::acme::admin {

// GET /admin/api/accounts: {"accounts": [{contact, created, id, status}...], "total": n}.
boost::asio::awaitable<http::Response> admin_list_accounts(const AdminContext& context);

// GET /admin/api/accounts/:id: the account with its jwk (null when it holds none; absent key
// members left out), jwk_thumbprint, terms_agreed and its orders (identifier values as plain
// texts); 404 {"error": "Account not found"} for an id no account has.
boost::asio::awaitable<http::Response> admin_get_account(const AdminContext& context, std::string id);

// GET /admin/api/orders: {"orders": [{certificate, created, expires, finalize, id, identifiers:
// [{type, value}...], status}...], "total": n}.
boost::asio::awaitable<http::Response> admin_list_orders(const AdminContext& context);

}  // namespace drelm::acme::admin
