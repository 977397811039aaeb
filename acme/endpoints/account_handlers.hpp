#pragma once
// The account resources (RFC 8555 section 7.3): new account, the account itself (read, contact
// change, deactivation) and the key roll-over. Each handler issues one nonce before it looks at
// the request and puts it on its reply, success or problem; a POST whose Content-Type is not
// application/jose+json is refused with 415 before anything else. Log target
// `drelm_acme::server::handlers`.

#include <utility>  // before any Asio header

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"
#include "acme/state/account.hpp"
#include "base/bytes.hpp"

namespace drelm::acme::endpoints {

// POST /new-acct: 201 for an account this request created (counted in `accounts_created`), 200
// for the key's existing account; `location` the account URL, the account object with its
// orders URL.
boost::asio::awaitable<http::Response> new_account(EndpointState& state, const http::Request& request);

// POST /acct/{id}. In order: the path's account (AccountNotFound before the request is looked
// at, so its nonce stays unspent; a database failure is Internal); the JWS, its nonce, its url
// (the account URL exactly), its kid (AccountRequired without one, Unauthorized "Account does
// not own this account" when it names another account), the account's key (Unauthorized
// "Account has no registered public key") and signature (its refusal as is, Unauthorized "JWS
// signature verification failed"); an account that is still valid (Unauthorized "Account is
// deactivated", 401). Then the payload: empty (POST-as-GET) or unreadable, nothing changes and
// nothing is written; otherwise `contact` replaces the contact list and `status` "deactivated"
// deactivates the account (other statuses are ignored), the account is written back (a failed
// write is Internal "Failed to update account: {}"), and a deactivation invalidates the
// account's pending, ready and processing orders. 200 with the account object, no `location`.
boost::asio::awaitable<http::Response> update_account(EndpointState& state, std::string id,
                                                      const http::Request& request);

// POST /key-change: the engine's key roll-over; 200, `location` the account URL, the account
// object. Logs INFO "Account key changed successfully: {id}" or WARN "ACME key change failed:
// {error}".
boost::asio::awaitable<http::Response> key_change(EndpointState& state, const http::Request& request);

// The payload of an account update. Both members optional (absent or null: not given); other
// members are ignored. Nothing when the payload is not such a record: empty, not JSON, a member
// twice, a status other than "valid", "deactivated" or "revoked" (exact case), a wrong type.
struct AccountUpdateRequest {
    std::optional<state::AccountStatus> status;
    std::optional<std::vector<std::string>> contact;
    bool operator==(const AccountUpdateRequest&) const = default;
};
std::optional<AccountUpdateRequest> read_account_update(base::ByteView payload);

}  // namespace drelm::acme::endpoints
