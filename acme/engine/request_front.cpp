/*
 * Turns the raw body of an ACME request into a parsed JWS and, for requests signed by an account,
 * into the account whose stored key verified it. open_request does the part that needs no account;
 * authenticate_kid takes its result and finds and checks the account; authenticate_kid_request
 * chains the two and passes on the first error. Opening a body redeems its nonce, so each body can
 * be opened once: a second call with the same bytes ends in BadNonce.
 */
#include "acme/engine/request_front.hpp"

#include <string>

#include "acme/engine/account_lookup.hpp"
#include "acme/engine/jws_signature.hpp"
#include "base/utf8_text.hpp"

namespace drelm::acme::engine {

AcmeResult<ParsedJws> open_request(EngineState& state, base::ByteView body, std::string_view expected_path) {
    // A well-formed body is its own text: only one with ill-formed sequences is copied into
    // its lossy reading first.
    const bool well_formed = !base::find_utf8_fault(body);
    ParsedJws jws = DRELM_TRY(well_formed ? parse_jws(base::as_text(body)) : parse_jws(request_body_text(body)));
    if (!state.nonce_store.consume_nonce(jws.header.nonce)) return base::Err(AcmeError::bad_nonce());
    std::string expected = state.settings.external_url;
    expected.append(expected_path);
    DRELM_TRY_VOID(check_jws_url(jws.header.url, expected));
    return jws;
}

boost::asio::awaitable<AcmeResult<state::Account>> authenticate_kid(EngineState& state, const ParsedJws& jws) {
    if (!jws.header.kid) co_return base::Err(AcmeError::account_required());
    const std::string id = account_id_from_kid(*jws.header.kid);
    auto found = co_await find_account_by_id(state, id);
    // The outer result tells a failed lookup, the inner optional an absent account; keeping them
    // apart stops a database failure from being answered as a missing account.
    if (!found) co_return base::Err(std::move(found).error());
    if (!found->has_value()) co_return base::Err(AcmeError::account_not_found(id));
    state::Account account = std::move(**found);
    if (!account.jwk) co_return base::Err(AcmeError::unauthorized("Account has no registered public key"));
    if (auto verified = require_valid_signature(jws, *account.jwk); !verified)
        co_return base::Err(std::move(verified).error());
    // The status is looked at only once the request is known to come from the account's key.
    if (account.status != state::AccountStatus::Valid) co_return base::Err(AcmeError::account_not_valid());
    co_return account;
}

boost::asio::awaitable<AcmeResult<AuthenticatedRequest>> authenticate_kid_request(EngineState& state,
                                                                                  base::ByteView body,
                                                                                  std::string_view expected_path) {
    auto jws = open_request(state, body, expected_path);
    if (!jws) co_return base::Err(std::move(jws).error());
    auto account = co_await authenticate_kid(state, *jws);
    if (!account) co_return base::Err(std::move(account).error());
    // The JWS is moved out only here, since authenticate_kid reads it by reference until it has
    // finished.
    co_return AuthenticatedRequest{std::move(jws).value(), std::move(account).value()};
}

}  // namespace drelm::acme::engine
