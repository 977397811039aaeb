// Accounts kept in PostgreSQL: registration, the lookup by key for a second registration, and the
// request front finding the account of a kid, against a real server.

#include <utility>  // before any Asio header

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <string>

#include "acme/engine/new_account.hpp"
#include "acme/engine/testing/engine_fixture.hpp"
#include "db/testing/postgres_cluster.hpp"

namespace drelm::acme::engine {
namespace {

using testing::EngineFixture;
using testing::key_of;
using testing::run;
using testing::TestKey;
using testing::url;
using testing::verdict;

class AccountDatabaseTest : public EngineFixture {
protected:
    // With a database set, registration and the kid lookup go to its rows instead of the in-memory
    // account store. The database is shared, so each test generates fresh keys to get accounts of
    // its own.
    AccountDatabaseTest() { state_.db = db::DbStore::connect(db::testing::TestDatabase::shared().url()).value(); }

    // The header carries the whole public key, as a client without an account URL has to send it.
    // Calling this twice with one key is therefore a repeated registration, told apart by the
    // `created` flag.
    AcmeResult<NewAccountResult> register_key(const TestKey& key) {
        const nlohmann::ordered_json payload{{"contact", {"mailto:ops@example.com"}}, {"termsOfServiceAgreed", true}};
        const std::string body = request(key, {{"jwk", state::to_json(key.jwk())}}, url("/new-acct"), payload.dump());
        return run(process_new_account(state_, base::as_bytes(body)));
    }

    // Nothing ties the key to the account, which lets a test sign with a key the account does not
    // hold.
    std::string kid_request_for(const TestKey& key, const state::Account& account) {
        return request(key, {{"kid", url("/acct/") + account.id}}, url("/new-order"));
    }

    // Changes the row on a separate connection, behind the engine's back. Without the commit the
    // engine's own connection would not see the new status.
    void set_status(const state::Account& account, std::string_view status) {
        auto connection = db::testing::TestDatabase::shared().connect();
        pqxx::work tx(*connection);
        tx.exec_params("UPDATE acme_accounts SET status = $2 WHERE id = $1::uuid", account.id, std::string(status));
        tx.commit();
    }
};

TEST_F(AccountDatabaseTest, ARegisteredAccountIsARowFoundAgainByKeyAndByKid) {
    for (const JwsAlgorithm algorithm : kAcceptedJwsAlgorithms) {
        SCOPED_TRACE(name_of(algorithm));
        const TestKey key = TestKey::generate(algorithm);
        const auto created = register_key(key);
        ASSERT_TRUE(created) << verdict(created);
        EXPECT_TRUE(created->created);
        const state::Account& account = created->account;
        EXPECT_EQ(account.jwk_thumbprint, jwk_thumbprint(key.jwk()).value());
        EXPECT_EQ(account.jwk, key.jwk());
        EXPECT_EQ(account.contact, std::vector<std::string>{"mailto:ops@example.com"});
        // The database's row, not the account store, holds it.
        EXPECT_FALSE(state_.accounts.value->get(account.id).has_value());
        auto row = state_.db->get_account_by_id(account.id).value();
        ASSERT_TRUE(row.has_value());
        // The row has two identifiers: `id`, the UUID that ends the kid, and `account_id`, the
        // key's thumbprint.
        EXPECT_EQ(row->account_id, account.jwk_thumbprint);

        const auto again = register_key(key);
        ASSERT_TRUE(again) << verdict(again);
        EXPECT_FALSE(again->created);
        EXPECT_EQ(again->account.id, account.id);

        // The request names only the kid, so the key that verifies its signature has to come back
        // intact from the row.
        const auto front_passed = front(kid_request_for(key, account));
        ASSERT_TRUE(front_passed) << verdict(front_passed);
        EXPECT_EQ(front_passed->account.id, account.id);
        EXPECT_EQ(front_passed->account.jwk, key.jwk());
    }
}

TEST_F(AccountDatabaseTest, AStoredStatusOtherThanValidIsRefusedByTheFront) {
    const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    const auto created = register_key(key);
    ASSERT_TRUE(created) << verdict(created);
    // All three statuses give the same refusal, worded "deactivated" even when the row says
    // "suspended".
    for (const std::string_view status : {"deactivated", "revoked", "suspended"}) {
        SCOPED_TRACE(status);
        set_status(created->account, status);
        EXPECT_EQ(verdict(front(kid_request_for(key, created->account))),
                  "AccountNotValid: Unauthorized: Account is deactivated");
    }
    // Passing again after the reset shows that the status alone caused the refusals and that the
    // front reads the row anew for each request.
    set_status(created->account, "valid");
    EXPECT_EQ(verdict(front(kid_request_for(key, created->account))), "ok");
}

TEST_F(AccountDatabaseTest, AKidOfNoRowIsAccountNotFoundAndAnotherKeyIsRefused) {
    const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    // A well-formed UUID, so the lookup runs and finds no row.
    const std::string missing = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    EXPECT_EQ(verdict(front(request(key, {{"kid", url("/acct/") + missing}}, url("/new-order")))),
              "AccountNotFound: Account not found: " + missing);

    const auto created = register_key(key);
    ASSERT_TRUE(created) << verdict(created);
    // Here the row exists, but the signature is checked against its stored key, so the failure is
    // one of verification and not of a missing account.
    const TestKey other = TestKey::generate(JwsAlgorithm::ES256);
    EXPECT_EQ(verdict(front(kid_request_for(other, created->account))),
              "InvalidJws: Invalid JWS: JWS signature verification failed");
}

}  // namespace
}  // namespace drelm::acme::engine
