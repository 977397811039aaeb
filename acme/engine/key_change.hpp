#pragma once
// Account key roll-over (RFC 8555 section 7.3.5): POST /key-change. The outer JWS is signed by
// the account's current key and names the account by `kid`; its payload is itself a JWS, signed
// by the new key that its header carries in `jwk`, whose payload names the account's URL and
// repeats the current key as `oldKey`.
//
// The checks run in a fixed order, the first refusal answering (see key_change.cpp for the
// table): the outer request (parse, nonce, url, kid, account, its key and signature), an account
// that is still valid, the inner JWS (its nonce may be absent and is never consumed), the new
// key's signature and url, the payload, the account URL, the old key, the new key's thumbprint.
//
// No two accounts may ever hold one key. The check that no account holds the new key and the
// update are one step: under the account store's write lock (where the account is read afresh,
// so that a key change or deactivation that landed meanwhile is not overwritten), or, with
// PostgreSQL, by the UNIQUE thumbprint column of the accounts table: of two changes racing to one
// key, exactly one writes it and the other answers "New key is already in use by another
// account". A database that fails to answer a lookup is an internal error, never "not in use".
// Log target `drelm_acme::server::processing`.

#include <utility>  // before any Asio header

#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/engine_state.hpp"
#include "acme/engine/jws_request.hpp"
#include "acme/state/account.hpp"
#include "base/bytes.hpp"

namespace drelm::acme::engine {

// The inner payload. Both members are required; others are ignored; a member given twice or of
// the wrong type is refused. Also taken as an array of the two values, as every request record.
struct KeyChangeRequest {
    std::string account;  // the account URL
    Jwk old_key;          // "oldKey"
    bool operator==(const KeyChangeRequest&) const = default;
};
state::json::ReadResult<KeyChangeRequest> read_key_change_request(const state::json::Node& node);

// The account as changed: its new key and thumbprint. Logs INFO "Account {id} key changed to
// thumbprint {thumbprint}".
boost::asio::awaitable<AcmeResult<state::Account>> process_key_change(EngineState& state, base::ByteView body);

}  // namespace drelm::acme::engine
