/*
 * Sends whole signed requests through the front and compares the outcome as text, so that a test
 * pins both which check refused and how the refusal reads. Accounts are added to the fixture's
 * state first and named by their kid; requests that state no nonce of their own rely on the
 * fixture's helpers for a fresh one. The last test leaves the front aside and checks how a
 * database row becomes an account, since the status and key read there decide what the front
 * accepts.
 */
#include <utility>  // before any Asio header

#include "acme/engine/request_front.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acme/engine/account_lookup.hpp"
#include "acme/engine/jwk_thumbprint.hpp"
#include "acme/engine/testing/engine_fixture.hpp"

namespace drelm::acme::engine {
namespace {

using testing::EngineFixture;
using testing::TestKey;
using testing::key_of;
using testing::stranger;
using testing::url;
using testing::verdict;

using FrontTest = EngineFixture;

// Accounts pile up in one state as the loop runs, so each later pass also shows that the kid picks
// its own account from among those added before it.
TEST_F(FrontTest, EachKeyTypeAuthenticatesItsAccount) {
    for (const JwsAlgorithm algorithm : kAcceptedJwsAlgorithms) {
        SCOPED_TRACE(name_of(algorithm));
        const TestKey& key = key_of(algorithm);
        const state::Account account = add_account(key);
        const auto accepted = front(kid_request(key, account, "/new-order", R"({"identifiers":[]})"));
        ASSERT_TRUE(accepted) << verdict(accepted);
        // The whole account is compared, not just its id, so a field lost during the lookup would
        // show here.
        EXPECT_EQ(accepted->account, account);
        // The payload in the parsed JWS is already base64url-decoded, which is why it equals the
        // JSON that was signed.
        EXPECT_EQ(base::as_text(accepted->jws.payload), R"({"identifiers":[]})");
    }
}

// Every refusal of the front, each made by the one fault its row names; the rows follow the order
// of the checks, and each later row's request would pass all earlier checks.
TEST_F(FrontTest, RefusalsInTheOrderOfTheChecks) {
    // Each account has a key of a different algorithm, so the deactivated and revoked ones can be
    // reached with a good signature of their own, and only their status is left to refuse them.
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account valid = add_account(key);
    const state::Account deactivated = add_account(key_of(JwsAlgorithm::ES384), state::AccountStatus::Deactivated);
    const state::Account revoked = add_account(key_of(JwsAlgorithm::RS256), state::AccountStatus::Revoked);
    // Issued and redeemed before the table is built: this nonce was once known to the store,
    // unlike the one in the "never issued" row, yet both must get the same answer.
    const std::string spent = state_.nonce_store.issue_nonce();
    ASSERT_TRUE(state_.nonce_store.consume_nonce(spent));
    const std::string order_url = url("/new-order");

    struct Case {
        std::string name;
        std::string body;
        // The start of the verdict, not all of it: the parse error of the first row, for example,
        // goes on with a column that depends on the length of the header.
        std::string expected;
    };
    // The first row builds its body with key.body, because request would supply the missing nonce.
    // The row with a bad signature for the deactivated account declares ES384, whose raw signature
    // is two 48-byte numbers, 96 bytes, while the stranger's key yields 64; the length error in
    // place of the deactivation message shows that the signature is checked before the status.
    const std::vector<Case> cases = {
        {"header without nonce", key.body({{"url", order_url}, {"kid", kid_of(valid)}}, "{}"),
         "InvalidJws: Invalid JWS: Invalid protected header: missing field `nonce` at line 1 column"},
        {"nonce reused", request(key, {{"nonce", spent}, {"kid", kid_of(valid)}}, order_url), "BadNonce: Invalid or missing nonce"},
        {"nonce never issued", request(key, {{"nonce", "bm90LWlzc3VlZA"}, {"kid", kid_of(valid)}}, order_url),
         "BadNonce: Invalid or missing nonce"},
        {"url with a trailing slash", request(key, {{"kid", kid_of(valid)}}, order_url + "/"),
         "Unauthorized: Unauthorized: JWS url mismatch: expected https://acme.test/dir/new-order"},
        {"url in other case", request(key, {{"kid", kid_of(valid)}}, url("/New-Order")),
         "Unauthorized: Unauthorized: JWS url mismatch: expected https://acme.test/dir/new-order"},
        {"jwk and no kid", request(key, {{"jwk", state::to_json(key.jwk())}}, order_url), "AccountRequired: Account required"},
        {"unknown account", request(key, {{"kid", url("/acct/") + "0c3c3cb2-6a6e-4d1e-9c1f-4b6a1f0f8a11"}}, order_url),
         "AccountNotFound: Account not found: 0c3c3cb2-6a6e-4d1e-9c1f-4b6a1f0f8a11"},
        {"kid ending in /", request(key, {{"kid", url("/acct/")}}, order_url), "AccountNotFound: Account not found: "},
        {"unsupported alg", request(key, {{"alg", "HS256"}, {"kid", kid_of(valid)}}, order_url),
         "BadSignatureAlgorithm: Bad signature algorithm: Unsupported algorithm: HS256"},
        {"signed by another key", request(stranger(), {{"alg", "ES256"}, {"kid", kid_of(valid)}}, order_url),
         "InvalidJws: Invalid JWS: JWS signature verification failed"},
        {"kid with the signer's jwk beside it: the stored key decides",
         request(stranger(), {{"kid", kid_of(valid)}, {"jwk", state::to_json(stranger().jwk())}}, order_url),
         "InvalidJws: Invalid JWS: JWS signature verification failed"},
        {"deactivated account, bad signature: the signature first",
         request(stranger(), {{"alg", "ES384"}, {"kid", kid_of(deactivated)}}, order_url),
         "InvalidJws: Invalid JWS: Invalid ES384 signature length: expected 96, got 64"},
        {"deactivated account", kid_request(key_of(JwsAlgorithm::ES384), deactivated),
         "AccountNotValid: Unauthorized: Account is deactivated"},
        {"revoked account", kid_request(key_of(JwsAlgorithm::RS256), revoked),
         "AccountNotValid: Unauthorized: Account is deactivated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row calls the front once, so a row that spends its nonce has no effect on the next.
        EXPECT_THAT(verdict(front(c.body)), ::testing::StartsWith(c.expected));
    }
}

// The same nonce goes out twice. The first request fails on its trailing slash; the second is
// right in everything else, so its BadNonce can only come from the first having redeemed the nonce
// before its URL was compared.
TEST_F(FrontTest, ANonceIsSpentByARequestRefusedLater) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    // Issued by hand, so that both requests can carry the same value.
    const std::string nonce = state_.nonce_store.issue_nonce();
    EXPECT_THAT(verdict(front(request(key, {{"nonce", nonce}, {"kid", kid_of(account)}}, url("/new-order/")))),
                ::testing::StartsWith("Unauthorized"));
    EXPECT_EQ(verdict(front(request(key, {{"nonce", nonce}, {"kid", kid_of(account)}}, url("/new-order")))),
              "BadNonce: Invalid or missing nonce");
}

// Pins the answer as the client sees it, where the tests above look at the internal error kind.
TEST_F(FrontTest, ADeactivatedAccountIsAnswered401Unauthorized) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key, state::AccountStatus::Deactivated);
    // Revocation asks the front like every other request.
    const auto refused = front(kid_request(key, account, "/revoke-cert"), "/revoke-cert");
    // The error is read next, which needs a result that holds one.
    ASSERT_FALSE(refused);
    // Comparing the serialized text fixes the order of the members as well as their values.
    EXPECT_EQ(problem_document(refused.error()).dump(),
              R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Unauthorized: Account is deactivated","status":401})");
}

// The front passes an empty payload through untouched; the refusal comes from read_jws_payload,
// which an endpoint calls afterwards. A request with both a bad account and an empty payload is
// therefore answered for the account.
TEST_F(FrontTest, EmptyPayloadIsRefusedOnlyAfterTheAccountPassed) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const auto accepted = front(kid_request(key, account, "/new-order", ""));
    ASSERT_TRUE(accepted) << verdict(accepted);
    // The reader for a plain string is enough, as the empty payload is refused whatever type is
    // asked for.
    const auto payload = read_jws_payload<std::string>(accepted->jws, state::json::read_string);
    EXPECT_EQ(verdict(payload), "InvalidJws: Invalid JWS: Empty payload");
}

// A database that cannot be reached: every statement fails.
std::shared_ptr<db::DbStore> unreachable_database() {
    // Nothing is expected to listen on this port. connect must still return a store, or value()
    // would fail here; the error is meant to appear at the first statement, with the timeout
    // limiting the wait for a connection to two seconds.
    db::PoolOptions options;
    options.acquire_timeout = std::chrono::milliseconds(2000);
    return db::DbStore::connect("postgresql://drelm@127.0.0.1:1/none", options).value();
}

// An outage answered with AccountNotFound would tell clients that their accounts are gone, so the
// two cases must stay distinct.
TEST_F(FrontTest, ADatabaseFailureIsAnInternalErrorNeverAMissingAccount) {
    state_.db = unreachable_database();
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    // The id has the form of a UUID so that the lookup goes as far as the database; the short id
    // "x" below does not.
    const std::string kid = url("/acct/") + "0c3c3cb2-6a6e-4d1e-9c1f-4b6a1f0f8a11";
    EXPECT_THAT(verdict(front(request(key, {{"kid", kid}}, url("/new-order")))),
                ::testing::StartsWith("Internal: Internal error: Failed to look up account: "));
    // A kid that is no UUID names no row, and needs no statement.
    EXPECT_EQ(verdict(front(request(key, {{"kid", url("/acct/x")}}, url("/new-order")))),
              "AccountNotFound: Account not found: x");
}

// The match on the status text is exact, and unknown text falls to Deactivated, so a misspelt or
// new status locks an account out instead of letting it in: "Valid" with a capital is refused like
// "suspended".
TEST(AccountFromRowTest, OnlyTheTextValidIsAValidAccount) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    db::StoredAccount row;
    row.id = "7a4d1c0e-64a5-4f5e-8b38-3f1a0c1e2d3f";
    // The names cross over here: the row's account_id holds the key's thumbprint and becomes
    // jwk_thumbprint, while the row's id becomes the account's id.
    row.account_id = jwk_thumbprint(key.jwk()).value();
    row.jwk = state::to_json(key.jwk()).dump();
    row.contact = {"mailto:a@example.com"};
    row.terms_agreed = true;
    struct Case {
        std::string status;
        state::AccountStatus expected;
    };
    for (const Case& c : std::vector<Case>{{"valid", state::AccountStatus::Valid},
                                           {"deactivated", state::AccountStatus::Deactivated},
                                           {"revoked", state::AccountStatus::Revoked},
                                           {"Valid", state::AccountStatus::Deactivated},
                                           {"", state::AccountStatus::Deactivated},
                                           {"suspended", state::AccountStatus::Deactivated}}) {
        SCOPED_TRACE(c.status);
        row.status = c.status;
        EXPECT_EQ(account_from_row(row).status, c.expected);
    }
    // The row still has the status "suspended" from the last pass, so these checks also show that
    // an unknown status leaves the other fields intact.
    const state::Account account = account_from_row(row);
    EXPECT_EQ(account.id, row.id);
    EXPECT_EQ(account.jwk_thumbprint, row.account_id);
    EXPECT_EQ(account.jwk, key.jwk());
    EXPECT_EQ(account.contact, row.contact);
    EXPECT_EQ(account.terms_of_service_agreed, true);
    // No key at all, JSON that is not a key, and text that is not JSON all give an account without
    // a key instead of an error; authenticate_kid then refuses it with "Account has no registered
    // public key".
    for (const std::optional<std::string>& jwk : {std::optional<std::string>{}, std::optional<std::string>{"{\"n\":1}"},
                                                  std::optional<std::string>{"not json"}}) {
        row.jwk = jwk;
        EXPECT_EQ(account_from_row(row).jwk, std::nullopt);
    }
}

}  // namespace
}  // namespace drelm::acme::engine
