#pragma once
// New account (RFC 8555 section 7.3): registers an account for the key that signs the request,
// or finds the one that key already has. An account is known by its key's RFC 7638 thumbprint;
// a second registration with the same key returns the first account, whatever its payload says
// and whatever the account's status.
//
// A new account needs at least one "mailto:" contact of plain shape, an agreement to the terms
// when the server has terms, and an external account binding when the server requires one (a
// binding sent unasked is checked all the same). The binding's one-time MAC key is used up only
// when the account is stored: it is taken out of the key map under its write lock once the
// binding verified, so that two registrations can never both use it, and put back when the
// account cannot be stored, so that the operator's key is not lost to a failure of the server.
// With PostgreSQL configured the account is a row of its table only, with the id the database
// gives it; otherwise it goes to the account store.

#include <utility>  // before any Asio header

#include <boost/asio/awaitable.hpp>

#include "acme/engine/engine_state.hpp"
#include "acme/engine/jws_request.hpp"
#include "acme/state/account.hpp"
#include "base/bytes.hpp"

namespace drelm::acme::engine {

struct NewAccountResult {
    state::Account account;
    bool created = false;  // true: this request made it (the reply is 201), false: it existed (200)
};

boost::asio::awaitable<AcmeResult<NewAccountResult>> process_new_account(EngineState& state, base::ByteView body);

}  // namespace drelm::acme::engine
