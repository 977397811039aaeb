// The ACME resources with accounts, orders and authorizations in a real PostgreSQL: the rows an
// update, a key roll-over and a deactivation change; key roll-overs racing to one key, decided by
// the table's UNIQUE thumbprint; and a database that is gone, which is a 500 for every request
// that needs an account, never "no such account".

#include <utility>  // before any Asio header

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <pqxx/pqxx>

#include "acme/endpoints/account_handlers.hpp"
#include "acme/endpoints/authorization_handlers.hpp"
#include "acme/endpoints/certificate_handlers.hpp"
#include "acme/endpoints/directory.hpp"
#include "acme/endpoints/order_handlers.hpp"
#include "acme/endpoints/testing/endpoint_fixture.hpp"
#include "acme/endpoints/testing/key_change_support.hpp"
#include "acme/engine/account_lookup.hpp"
#include "acme/engine/testing/order_test_support.hpp"
#include "db/testing/postgres_cluster.hpp"

namespace drelm::acme::endpoints {
namespace {

using engine::JwsAlgorithm;
using testing::EndpointFixture;
using testing::header;
using testing::inner_jws;
using testing::member;
using testing::problem_of;
using testing::run;
using testing::TestKey;
using testing::url;

// The text problem_of() gives for a lost key: status, problem type and detail in one string. Both
// race tests compare against it in full, so a database error reported as a 500 would fail them.
constexpr std::string_view kKeyInUse =
    "400 urn:ietf:params:acme:error:malformed Malformed request: New key is already in use by another account";

// The tests share one database and nothing here removes rows. So each test generates its own keys
// and filters its queries by its own ids or thumbprints; a fixed key stored twice would break the
// UNIQUE thumbprint.
class DatabaseHandlersTest : public EndpointFixture {
protected:
    void SetUp() override { engine().db = db::DbStore::connect(db::testing::TestDatabase::shared().url()).value(); }

    // An account of `key` in the accounts table, as new-account stores it.
    state::Account database_account(const TestKey& key) {
        // The thumbprint goes into the account_id column, while the row's own UUID, `id`, becomes
        // the account's id in URLs. A roll-over changes the first and must leave the second alone.
        auto row = engine().db->create_account(engine::jwk_thumbprint(key.jwk()).value(),
                                               state::jwk_to_json_text(key.jwk()).value(), {"mailto:a@example.com"}, true);
        // Throws because GoogleTest's ASSERT macros work only in functions that return void; the
        // exception fails the test all the same.
        if (!row) throw std::runtime_error(row.error().to_string());
        return engine::account_from_row(*row);
    }
    // Reads the first column of the first row as text. It opens a connection of its own, so it
    // sees only what has been committed, not what a handler believes it wrote.
    static std::string query_one(const std::string& sql) {
        auto connection = db::testing::TestDatabase::shared().connect();
        const auto rows = pqxx::nontransaction(*connection).exec(sql);
        if (rows.empty()) return "(no row)";
        // An SQL null is told apart here because c_str() would show it as an empty string. The
        // result is copied into a std::string before `rows` goes away.
        return rows[0][0].is_null() ? "NULL" : rows[0][0].c_str();
    }
    // The text goes in as it stands, so it must hold no single quote. Callers pass UUIDs,
    // thumbprints and ids cut from the server's own URLs.
    static std::string quoted(const std::string& text) { return "'" + text + "'"; }

    // The same target is used for the request and for the signed url, which have to agree or the
    // request is refused. An empty payload makes this a plain read of the account.
    http::Response update(const TestKey& key, const state::Account& account, std::string_view payload) {
        const std::string target = "/acct/" + account.id;
        return run(update_account(state_, account.id, post(target, kid_body(key, account, target, payload))));
    }
    // Two nested signatures: the new key signs the inner JWS, which names the old key and the
    // account, and the old key signs the outer one around it. This shows control of both keys.
    std::string roll_body(const TestKey& old_key, const state::Account& account, const TestKey& new_key) {
        return kid_body(old_key, account, "/key-change", inner_jws(new_key, old_key, account));
    }
};

// Three requests act on one row in turn: new contacts, then deactivation, then a read that must be
// refused. The order matters, because nothing after the deactivation is accepted.
TEST_F(DatabaseHandlersTest, AnUpdateWritesTheRowItAnswersWith) {
    const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    const state::Account account = database_account(key);
    const http::Response changed = update(key, account, R"({"contact":["mailto:b@example.com","mailto:c@example.com"]})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(member(changed, "contact"), nlohmann::json({"mailto:b@example.com", "mailto:c@example.com"}));
    EXPECT_EQ(query_one("SELECT array_to_string(contact, ',') FROM acme_accounts WHERE id = " + quoted(account.id)),
              "mailto:b@example.com,mailto:c@example.com");
    EXPECT_EQ(query_one("SELECT status FROM acme_accounts WHERE id = " + quoted(account.id)), "valid");

    const http::Response deactivated = update(key, account, R"({"status":"deactivated"})");
    ASSERT_EQ(deactivated.status, 200) << deactivated.body;
    EXPECT_EQ(member(deactivated, "status"), "deactivated");
    EXPECT_EQ(query_one("SELECT status FROM acme_accounts WHERE id = " + quoted(account.id)), "deactivated");
    // The deactivating payload has no contact member, and the stored contacts must survive that.
    EXPECT_EQ(query_one("SELECT array_to_string(contact, ',') FROM acme_accounts WHERE id = " + quoted(account.id)),
              "mailto:b@example.com,mailto:c@example.com");
    // The key and signature are still good; the stored status alone turns this read into a 401.
    EXPECT_EQ(problem_of(update(key, account, "")),
              "401 urn:ietf:params:acme:error:unauthorized Unauthorized: Account is deactivated");

    // An empty body is no JWS, yet the answer is a 404 about the id, so the id is judged before
    // the body. PostgreSQL could not cast this text to uuid, and that must not surface as a
    // database error.
    const std::string not_uuid = "not-a-uuid";
    EXPECT_EQ(problem_of(run(update_account(state_, not_uuid, post("/acct/" + not_uuid, "")))),
              "404 urn:ietf:params:acme:error:accountDoesNotExist Account not found: not-a-uuid");
}

TEST_F(DatabaseHandlersTest, ARollOverMovesTheRowToTheNewKey) {
    const TestKey old_key = TestKey::generate(JwsAlgorithm::ES256);
    const TestKey new_key = TestKey::generate(JwsAlgorithm::ES256);
    const state::Account account = database_account(old_key);
    const http::Response reply = run(key_change(state_, post("/key-change", roll_body(old_key, account, new_key))));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The account's URL is built from its id, which the roll-over leaves alone, so the client
    // keeps the same kid.
    EXPECT_EQ(header(reply, "location"), kid_of(account));
    const std::string thumbprint = engine::jwk_thumbprint(new_key.jwk()).value();
    EXPECT_EQ(query_one("SELECT account_id FROM acme_accounts WHERE id = " + quoted(account.id)), thumbprint);
    // There are two layers to unwrap: value() takes the outcome of the query, and the optional
    // inside says whether a row matched.
    const auto row = engine().db->get_account_by_account_id(thumbprint).value();
    ASSERT_TRUE(row.has_value());
    // The stored key must move together with the thumbprint. If only account_id changed, later
    // requests would be checked against the old key.
    EXPECT_EQ(engine::account_from_row(*row).jwk, new_key.jwk());
    // nullopt means that the query succeeded and found nothing, so the old thumbprint no longer
    // leads to an account.
    EXPECT_EQ(engine().db->get_account_by_account_id(engine::jwk_thumbprint(old_key.jwk()).value()).value(), std::nullopt);
    // A request signed with the new key under the unchanged account id ties both halves together.
    EXPECT_EQ(update(new_key, account, "").status, 200);
}

// The losing order is forced with an open transaction instead of being left to chance: the rival
// takes the thumbprint, the roll-over blocks on it, and only then does the rival commit.
TEST_F(DatabaseHandlersTest, ARollOverThatLosesTheRaceForItsKeyInTheTableIsKeyInUse) {
    const TestKey old_key = TestKey::generate(JwsAlgorithm::ES256);
    const TestKey new_key = TestKey::generate(JwsAlgorithm::ES256);
    const state::Account account = database_account(old_key);
    const state::Account rival = database_account(TestKey::generate(JwsAlgorithm::ES256));
    const std::string thumbprint = engine::jwk_thumbprint(new_key.jwk()).value();
    const std::string body = roll_body(old_key, account, new_key);

    // A rival change to the same key, not yet committed: the roll-over's own lookup cannot see it,
    // and its update waits on the table's UNIQUE index until the rival commits.
    auto rival_connection = db::testing::TestDatabase::shared().connect();
    // The change stays pending until commit(); a pqxx::work destroyed without one is rolled back.
    // It touches the rival's own row, so the two updates meet only in the index entry for the new
    // thumbprint.
    pqxx::work rival_change(*rival_connection);
    rival_change.exec_params("UPDATE acme_accounts SET account_id = $1 WHERE id = $2::uuid", thumbprint, rival.id);

    // Written by the roll thread and read here only after join(), so it needs no lock.
    http::Response reply;
    std::thread roll([&] { reply = run(key_change(state_, post("/key-change", body))); });
    // Bounds the wait. If the roll-over never blocks, the loop ends after 20 seconds and the
    // checks below decide, instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Counts sessions waiting for a lock whose statement starts with this text. The rival's
    // session may show the same statement but is not waiting, and this query itself starts with
    // SELECT. The pattern follows the wording of the store's UPDATE: if that changes, the loop
    // runs to its deadline.
    while (query_one("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
                     "'UPDATE acme_accounts SET account_id%'") == "0" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The commit must come before join(), since the roll thread is waiting for this transaction.
    // It turns the wait into a unique violation; a rollback would let the roll-over succeed.
    rival_change.commit();
    roll.join();

    EXPECT_EQ(problem_of(reply), kKeyInUse);
    // The refused update leaves the old thumbprint in place, so the account still belongs to its
    // old key.
    EXPECT_EQ(query_one("SELECT account_id FROM acme_accounts WHERE id = " + quoted(account.id)),
              engine::jwk_thumbprint(old_key.jwk()).value());
}

// Here the order is left open: six accounts ask for one key on several threads, and whichever
// comes first, the table must let exactly one through.
TEST_F(DatabaseHandlersTest, RollOversRacingToOneKeyLeaveExactlyOneWinner) {
    boost::asio::thread_pool blocking(4);
    engine().blocking = blocking.get_executor();
    const TestKey target = TestKey::generate(JwsAlgorithm::ES256);
    std::vector<std::string> bodies;
    for (int i = 0; i < 6; ++i) {
        const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
        // Each body comes from a different account with its own key, so the target key is all they
        // compete for.
        bodies.push_back(roll_body(key, database_account(key), target));
    }
    // Sized before the coroutines start, so each writes its own element and the vector never
    // reallocates under them.
    std::vector<http::Response> replies(bodies.size());
    {
        boost::asio::thread_pool requests(4);
        // `i` is captured by value because the loop moves on while the coroutines run; the rest is
        // captured by reference and outlives the join below.
        for (std::size_t i = 0; i < bodies.size(); ++i)
            boost::asio::co_spawn(
                requests,
                [&, i]() -> boost::asio::awaitable<void> {
                    replies[i] = co_await key_change(state_, post("/key-change", bodies[i]));
                },
                boost::asio::detached);
        // Waits until all the spawned coroutines have finished, so the replies are complete before
        // they are counted.
        requests.join();
    }
    // With six requests this means one 200 and five refusals. Counting also catches the case where
    // all six lose.
    std::size_t winners = 0;
    for (const http::Response& reply : replies) {
        if (reply.status == 200) ++winners;
        else EXPECT_EQ(problem_of(reply), kKeyInUse);
    }
    EXPECT_EQ(winners, 1u);
    EXPECT_EQ(query_one("SELECT count(*) FROM acme_accounts WHERE account_id = " +
                        quoted(engine::jwk_thumbprint(target.jwk()).value())),
              "1");
    // The executor refers to the local pool, which is destroyed when this test ends, while the
    // engine belongs to the fixture.
    engine().blocking.reset();
}

// The order is made through the handler, so its authorization and challenges have rows too.
// Deactivating the authorization must then reach all three tables.
TEST_F(DatabaseHandlersTest, ADeactivationIsMirroredToTheRows) {
    const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    const state::Account account = database_account(key);
    const http::Response order = run(new_order(
        state_, post("/new-order", kid_body(key, account, "/new-order", R"({"identifiers":[{"type":"dns","value":"a.example"}]})"))));
    ASSERT_EQ(order.status, 201) << order.body;
    const std::string order_id = last_segment(header(order, "location"));
    const std::string authz_id = last_segment(member(order, "authorizations").at(0).get<std::string>());
    const std::string target = "/authz/" + authz_id;
    const http::Response reply = run(get_or_deactivate_authorization(
        state_, authz_id, post(target, kid_body(key, account, target, R"({"status":"deactivated"})"))));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(query_one("SELECT status FROM acme_authorizations WHERE authz_id = " + quoted(authz_id)), "deactivated");
    // The challenge's authz_id refers to the authorization's `id`, not to the public authz_id used
    // in the URL. DISTINCT reduces equal states to one, so "invalid" means every challenge has it;
    // a mix would list several, and no challenges would give NULL.
    EXPECT_EQ(query_one("SELECT string_agg(DISTINCT c.status, ',') FROM acme_challenges c JOIN acme_authorizations a "
                        "ON a.id = c.authz_id WHERE a.authz_id = " + quoted(authz_id)),
              "invalid");
    EXPECT_EQ(query_one("SELECT status FROM acme_orders WHERE order_id = " + quoted(order_id)), "invalid");
}

// The database gone: nothing listens where it was.
class StoppedDatabaseTest : public EndpointFixture {
protected:
    // connect() has to succeed with no server there, so that the failure first shows when a
    // request looks up its account. The timeout bounds how long a request waits for a connection,
    // which adds up over the cases below.
    void SetUp() override {
        db::PoolOptions options;
        options.acquire_timeout = std::chrono::milliseconds(2000);
        engine().db = db::DbStore::connect("postgresql://postgres@127.0.0.1:" +
                                               std::to_string(db::testing::detail::free_loopback_port()) + "/postgres",
                                           options)
                          .value();
    }
};

TEST_F(StoppedDatabaseTest, EveryRequestThatNeedsAnAccountIsA500) {
    const TestKey& key = testing::key_of(JwsAlgorithm::ES256);
    state::Account account;
    // Must be a well-formed UUID: other text is answered with a 404 and would not show the
    // database failure.
    account.id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    // Fits a handler that also takes an id to the two-argument form in Case. The id is kept in the
    // returned lambda, which lives in `cases` until the coroutine has finished.
    const auto with_id = [](auto handler, std::string id) {
        return [handler, id](EndpointState& state, const http::Request& request) { return handler(state, id, request); };
    };
    struct Case {
        std::string target;
        std::function<boost::asio::awaitable<http::Response>(EndpointState&, const http::Request&)> handler;
        std::string body;
    };
    const std::string id = account.id;
    // The ids "o", "z" and "c" name nothing and the "{}" payloads are incomplete, yet each case
    // expects the account lookup's error, because that lookup comes first. The directory is listed
    // because its POST form needs an account as well.
    const std::vector<Case> cases = {
        {"/new-acct", new_account, jwk_body(key, "/new-acct", R"({"contact":["mailto:a@example.com"]})")},
        {"/acct/" + id, with_id(update_account, id), kid_body(key, account, "/acct/" + id)},
        {"/acct/" + id + "/orders", with_id(list_account_orders, id), kid_body(key, account, "/acct/" + id + "/orders")},
        {"/key-change", key_change, kid_body(key, account, "/key-change", "{}")},
        {"/new-order", new_order, kid_body(key, account, "/new-order", "{}")},
        {"/order/o", with_id(get_order, "o"), kid_body(key, account, "/order/o")},
        {"/order/o/finalize", with_id(finalize_order, "o"), kid_body(key, account, "/order/o/finalize", "{}")},
        {"/authz/z", with_id(get_or_deactivate_authorization, "z"), kid_body(key, account, "/authz/z")},
        {"/chall/c", with_id(respond_to_challenge, "c"), kid_body(key, account, "/chall/c", "{}")},
        {"/cert/c", with_id(get_certificate, "c"), kid_body(key, account, "/cert/c")},
        {"/directory", get_directory, kid_body(key, account, "/directory")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const http::Response reply = run(c.handler(state_, post(c.target, c.body)));
        // Only the start is compared, as the rest is the database's own message.
        EXPECT_THAT(problem_of(reply),
                    ::testing::StartsWith("500 urn:ietf:params:acme:error:serverInternal Internal error: Failed to look up "
                                          "account: "));
        // A failed request still has to hand out a nonce, so the client can sign a retry.
        EXPECT_EQ(header(reply, "Replay-Nonce").size(), 43u);
    }
}

// A database that answers the lookup and is gone for the write.
class DatabaseGoneForTheWriteTest : public engine::testing::DatabaseEngineFixture {};

TEST_F(DatabaseGoneForTheWriteTest, AnUpdateThatCannotBeWrittenIsA500) {
    EndpointState endpoints;
    endpoints.engine.settings.external_url = std::string(testing::kBase);
    endpoints.engine.db = state_.db;
    const state::Account account = database_account();
    const std::string target = "/acct/" + account.id;
    // The header is built by hand, as this fixture lacks kid_body(). The nonce must come from the
    // same store the handler will check.
    nlohmann::ordered_json header{{"kid", url(target)},
                                  {"nonce", endpoints.engine.nonce_store.issue_nonce()},
                                  {"url", url(target)}};
    const std::string body = signer().body(header, R"({"contact":[]})");
    // Placed after the account is stored and right before the request, so the one statement still
    // answered is the handler's lookup. Any earlier, the insert would use it up.
    cut_database_after_next_statement();
    const http::Response reply = run(update_account(endpoints, account.id, testing::EndpointFixture::post(target, body)));
    // This wording, unlike "Failed to look up account", shows that the lookup passed and the write
    // failed.
    EXPECT_THAT(problem_of(reply), ::testing::StartsWith("500 urn:ietf:params:acme:error:serverInternal Internal error: "
                                                         "Failed to update account: "));
}

}  // namespace
}  // namespace drelm::acme::endpoints
