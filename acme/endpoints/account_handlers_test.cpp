// The account resources over memory and file stores: new account, the account resource (read,
// contact change, deactivation and its refusals) and the key roll-over with each of its refusals
// and its race to one key. The PostgreSQL paths are in database_handlers_test.cpp.

#include <utility>  // before any Asio header

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "acme/endpoints/account_handlers.hpp"
#include "acme/endpoints/testing/endpoint_fixture.hpp"
#include "acme/endpoints/testing/key_change_support.hpp"
#include "acme/engine/jwk_thumbprint.hpp"
#include "acme/state/account_store.hpp"
#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::endpoints {
namespace {

using base::log::Level;
using engine::JwsAlgorithm;
using state::AccountStatus;
using state::testing::LogCapture;
using testing::EndpointFixture;
using testing::header;
using testing::header_names;
using testing::inner_jws;
using testing::key_change_payload;
using testing::key_of;
using testing::member;
using testing::problem_of;
using testing::run;
using testing::stranger;
using testing::TestKey;
using testing::url;

// The log target that the expectations on handler messages pass along with level and text. A line
// the engine logs under its own target is not found through it, which is why the roll-over test
// spells out `drelm_acme::server::processing` for the thumbprint message.
constexpr std::string_view kHandlers = "drelm_acme::server::handlers";

// Calls the handlers directly with the fixture's state, with no routing in between. The id for the
// path and the signed body are therefore chosen separately, and the refusal tests use that to send
// a body that does not fit its path. The helpers build on each other: `update_payload` signs and
// hands over to `update`, and `roll_body` makes what `roll` posts.
class AccountHandlersTest : public EndpointFixture {
protected:
    // Takes only the id from `account` and sends `body` untouched. Callers may pass an outdated
    // copy of the account, or a body signed for another url, kid or key.
    http::Response update(const state::Account& account, std::string body) {
        return run(update_account(state_, account.id, post("/acct/" + account.id, std::move(body))));
    }
    // Signs anew on each call, so repeated calls with the same payload do not fail on a spent
    // nonce. A test that wants a replay has to build the body once and send that string twice
    // through `update`. `key` need not be the account's key; a wrong one leads to the signature
    // refusal.
    http::Response update_payload(const TestKey& key, const state::Account& account, std::string_view payload) {
        return update(account, kid_body(key, account, "/acct/" + account.id, payload));
    }
    http::Response roll(std::string body) { return run(key_change(state_, post("/key-change", std::move(body)))); }
    // A correct roll-over of `account` from `old_key` to `new_key`.
    std::string roll_body(const TestKey& old_key, const state::Account& account, const TestKey& new_key) {
        // Two signatures are nested here: the new key signs the inner JWS, which names the account
        // and the old key, and the old key signs the outer one with the inner as its payload.
        // Swapping the keys breaks both checks.
        return kid_body(old_key, account, "/key-change", inner_jws(new_key, old_key, account));
    }
};

// ---- new account ----

TEST_F(AccountHandlersTest, NewAccountAnswers201ThenTheSameAccountWith200) {
    const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    const std::string payload = R"({"contact":["mailto:ops@example.com"],"termsOfServiceAgreed":true})";
    const http::Response created = run(new_account(state_, post("/new-acct", jwk_body(key, "/new-acct", payload))));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string location = header(created, "location");
    EXPECT_THAT(location, ::testing::StartsWith(url("/acct/")));
    // Compares the whole list of header names, so an extra header fails as well as a missing one.
    // `location` belongs to this reply and to the key change, but not to an account update.
    EXPECT_EQ(header_names(created), (std::vector<std::string>{"content-type", "location", "Replay-Nonce"}));
    // The body is compared as text, which pins the order of the members too. The orders URL is the
    // account URL with `/orders` appended.
    EXPECT_EQ(created.body, R"({"status":"valid","contact":["mailto:ops@example.com"],"termsOfServiceAgreed":true,)"
                            R"("orders":")" + location + R"(/orders"})");
    EXPECT_EQ(engine().metrics.accounts_created.load(), 1u);

    // The account is found by its key and not by what the payload says: the first round repeats
    // the payload, the second sends `onlyReturnExisting` without any contact, and both must lead
    // to the same location. Each round signs a new body and so has a nonce of its own.
    for (const std::string& again : {payload, std::string(R"({"onlyReturnExisting":true})")}) {
        const http::Response found = run(new_account(state_, post("/new-acct", jwk_body(key, "/new-acct", again))));
        EXPECT_EQ(found.status, 200) << again;
        EXPECT_EQ(header(found, "location"), location);
    }
    // Still 1 after three successful requests: a 200 for an existing account is not counted as a
    // creation.
    EXPECT_EQ(engine().metrics.accounts_created.load(), 1u);

    // Kept in a variable so that the very same nonce is sent twice. The first request registers a
    // second account, the repeat is refused, and the counter ends at 2 and not 3.
    const std::string reused = jwk_body(TestKey::generate(JwsAlgorithm::ES256), "/new-acct", payload);
    ASSERT_EQ(run(new_account(state_, post("/new-acct", reused))).status, 201);
    const http::Response refused = run(new_account(state_, post("/new-acct", reused)));
    EXPECT_EQ(problem_of(refused), "400 urn:ietf:params:acme:error:badNonce Invalid or missing nonce");
    // A refused request still hands out a nonce, so the client can retry without asking for one
    // first.
    EXPECT_EQ(header(refused, "Replay-Nonce").size(), 43u);
    EXPECT_EQ(engine().metrics.accounts_created.load(), 2u);
}

TEST_F(AccountHandlersTest, NewAccountSignedByJosepyIsRegisteredUnderJosepysThumbprint) {
    // The signature and the thumbprint come from josepy, a separate JOSE implementation, so an
    // error that our signing helper and the handler share would still show here. The
    // `std::nullopt` is the place of the kid: a new account has none yet and sends its key
    // instead.
    const auto signed_requests = engine::testing::josepy_sign(
        "ES256", {{url("/new-acct"), fresh_nonce(), R"({"contact":["mailto:j@example.com"]})", std::nullopt}});
    const http::Response created = run(new_account(state_, post("/new-acct", signed_requests.bodies[0])));
    ASSERT_EQ(created.status, 201) << created.body;
    // The last segment of the account URL is the id under which the store holds the account.
    const auto account = stored_account(last_segment(header(created, "location")));
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->jwk_thumbprint, signed_requests.thumbprint);
}

// ---- the account resource ----

TEST_F(AccountHandlersTest, PostAsGetReadsTheAccountSpendsTheNonceAndWritesNothing) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    // Without a payload argument the body is a POST-as-GET. It is kept in a variable because the
    // end of the test sends it again to show that the read spent its nonce.
    const std::string body = kid_body(key, account, "/acct/" + account.id);
    const http::Response read = update(account, body);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.body, R"({"status":"valid","contact":["mailto:a@example.com"],"orders":")" + url("/acct/") +
                             account.id + R"(/orders"})");
    // No `location` here, unlike the replies to a new account and a key change.
    EXPECT_EQ(header_names(read), (std::vector<std::string>{"content-type", "Replay-Nonce"}));
    // Compares the complete account and not just the members in the reply, so an unwanted change
    // to the key or the thumbprint would fail too.
    EXPECT_EQ(stored_account(account.id), account);
    EXPECT_EQ(problem_of(update(account, body)), "400 urn:ietf:params:acme:error:badNonce Invalid or missing nonce");
}

// An absent `contact` keeps the list while an empty one clears it, so the two must not be treated
// alike. A payload that cannot be read as an update is answered like a plain read, with 200 and
// the account as it stands.
TEST_F(AccountHandlersTest, PayloadsChangeContactsAndOnlyDeactivation) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    struct Case {
        std::string payload;
        std::vector<std::string> contact;
        AccountStatus status;
    };
    // `revoked` is a status the payload reader accepts but the handler ignores; `Deactivated` with
    // a capital fails the reader's exact match, so that payload counts as unreadable. Both leave
    // the account valid. The last case shows that one request can clear the contacts and
    // deactivate the account.
    const std::vector<Case> cases = {
        {R"({"contact":[]})", {}, AccountStatus::Valid},
        {R"({"contact":["mailto:b@example.com","mailto:c@example.com"]})",
         {"mailto:b@example.com", "mailto:c@example.com"},
         AccountStatus::Valid},
        {R"({"status":"valid"})", {"mailto:a@example.com"}, AccountStatus::Valid},
        {R"({"status":"revoked"})", {"mailto:a@example.com"}, AccountStatus::Valid},
        {R"({"status":"Deactivated"})", {"mailto:a@example.com"}, AccountStatus::Valid},
        {R"({"foo":1})", {"mailto:a@example.com"}, AccountStatus::Valid},
        {"not json", {"mailto:a@example.com"}, AccountStatus::Valid},
        {R"({"status":"deactivated","contact":[]})", {}, AccountStatus::Deactivated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // A new account per case: the cleared contacts or the deactivation of one case would
        // otherwise carry over into the next.
        const state::Account account = add_account(key);
        const http::Response reply = update_payload(key, account, c.payload);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(member(reply, "status"), state::to_string(c.status));
        // An empty contact list is expected to read as null in the reply, not as `[]`, whereas the
        // stored account below holds an empty vector.
        EXPECT_EQ(member(reply, "contact"), c.contact.empty() ? nlohmann::json() : nlohmann::json(c.contact));
        EXPECT_EQ(stored_account(account.id)->contact, c.contact);
        EXPECT_EQ(stored_account(account.id)->status, c.status);
    }
}

TEST_F(AccountHandlersTest, DeactivationInvalidatesTheOrdersThatCouldStillBeFinalized) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const state::Account other = add_account(stranger());
    std::vector<std::pair<std::string, state::OrderStatus>> expected;
    // Pairs the status before the deactivation with the one expected after it. The first three can
    // still lead to a certificate and become invalid; a valid order keeps its status, and an
    // invalid one has nothing left to change.
    for (const auto& [status, after] : std::vector<std::pair<state::OrderStatus, state::OrderStatus>>{
             {state::OrderStatus::Pending, state::OrderStatus::Invalid},
             {state::OrderStatus::Ready, state::OrderStatus::Invalid},
             {state::OrderStatus::Processing, state::OrderStatus::Invalid},
             {state::OrderStatus::Valid, state::OrderStatus::Valid},
             {state::OrderStatus::Invalid, state::OrderStatus::Invalid}})
        expected.emplace_back(add_order(account, {"a.example"}, status).id, after);
    // Guards against invalidating by status alone: this order is pending as well, but belongs to
    // another account and must stay pending.
    const std::string others = add_order(other, {"b.example"}).id;

    LogCapture log;
    const http::Response reply = update_payload(key, account, R"({"status":"deactivated"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(member(reply, "status"), "deactivated");
    for (const auto& [id, status] : expected) EXPECT_EQ(stored_order(id)->status, status) << id;
    EXPECT_EQ(stored_order(others)->status, state::OrderStatus::Pending);
    // The count in the message covers the orders that were changed, whatever their status was:
    // pending, ready and processing make 3. The order that was already invalid is not counted
    // among the five.
    EXPECT_EQ(log.count(Level::Info, kHandlers,
                        "Account " + account.id + " deactivated: invalidated 3 pending orders (RFC 8555 §7.3.6)"),
              1u);

    // From now on the account is refused, even to read itself.
    EXPECT_EQ(problem_of(update_payload(key, account, R"({"status":"deactivated"})")),
              "401 urn:ietf:params:acme:error:unauthorized Unauthorized: Account is deactivated");
    EXPECT_EQ(problem_of(update_payload(key, account, "")),
              "401 urn:ietf:params:acme:error:unauthorized Unauthorized: Account is deactivated");
    // Counts by prefix over the whole capture, so the two refused requests above must not have
    // logged a further deactivation.
    EXPECT_EQ(log.count_starting(Level::Info, kHandlers, "Account "), 1u);
}

// Each case aims at one check of the update and asserts that the stored account is the same before
// and after. The payload would clear the contacts, so a handler that wrote before it finished
// checking would be noticed.
TEST_F(AccountHandlersTest, RefusalsChangeNothingAndSaySo) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    // An account whose key is taken away after it was added. Its case is signed with the key it
    // used to have, so the missing key is the sole reason for the refusal.
    state::Account keyless = add_account(key_of(JwsAlgorithm::ES384));
    keyless.jwk.reset();
    engine().accounts.value->update(keyless).value();
    const state::Account other = add_account(stranger());
    const state::Account revoked = add_account(key_of(JwsAlgorithm::RS256), AccountStatus::Revoked);
    const std::string payload = R"({"contact":[]})";
    const std::string path = "/acct/" + account.id;
    struct Case {
        // `target` gives the path and the account to compare afterwards. It points at the locals
        // above, which outlive the table. `problem` is compared as a prefix, because some details
        // end in text from a parser that the test does not pin down.
        std::string name;
        const state::Account* target;
        std::string body;
        std::string problem;
        std::string warning;  // the WARN line, if any
    };
    // The statuses differ on purpose. A missing kid and an account that is no longer valid give
    // 401, ownership and signature failures give 403, and an unsupported algorithm passes through
    // as its own 400 instead of becoming the general signature refusal. A revoked account gets the
    // same text as a deactivated one, since the handler only asks whether the account is valid.
    const std::vector<Case> cases = {
        {"an empty body", &account, "", "400 urn:ietf:params:acme:error:malformed Invalid JWS: Invalid JWS JSON: ", ""},
        {"a url of another account", &account, kid_body(key, account, "/acct/" + other.id, payload),
         "403 urn:ietf:params:acme:error:unauthorized Unauthorized: JWS url mismatch: expected " + url(path), ""},
        {"a url with a query", &account, kid_body(key, account, path + "?x=1", payload),
         "403 urn:ietf:params:acme:error:unauthorized Unauthorized: JWS url mismatch: expected " + url(path), ""},
        {"a jwk instead of a kid", &account,
         signed_body(key, {{"jwk", state::to_json(key.jwk())}}, url(path), payload),
         "401 urn:ietf:params:acme:error:accountDoesNotExist Account required", ""},
        {"another account's kid and key", &account,
         signed_body(stranger(), {{"kid", kid_of(other)}}, url(path), payload),
         "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Account does not own this account", ""},
        {"another key", &account, kid_body(stranger(), account, path, payload),
         "403 urn:ietf:params:acme:error:unauthorized Unauthorized: JWS signature verification failed",
         "JWS signature verification failed for account " + account.id},
        {"an unsupported algorithm", &account,
         signed_body(key, {{"alg", "HS256"}, {"kid", kid_of(account)}}, url(path), payload),
         "400 urn:ietf:params:acme:error:badSignatureAlgorithm Bad signature algorithm: Unsupported algorithm: HS256",
         "JWS verification error for account " + account.id +
             ": Bad signature algorithm: Unsupported algorithm: HS256"},
        {"no stored key", &keyless, kid_body(key_of(JwsAlgorithm::ES384), keyless, "/acct/" + keyless.id, payload),
         "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Account has no registered public key",
         "Account " + keyless.id + " has no registered JWK for signature verification"},
        {"a revoked account", &revoked, kid_body(key_of(JwsAlgorithm::RS256), revoked, "/acct/" + revoked.id, payload),
         "401 urn:ietf:params:acme:error:unauthorized Unauthorized: Account is deactivated", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read from the store and not taken from the local copy, so the comparison starts from
        // what is really held for that account.
        const state::Account before = *stored_account(c.target->id);
        LogCapture log;
        const http::Response reply = update(*c.target, c.body);
        EXPECT_EQ(problem_of(reply).substr(0, c.problem.size()), c.problem);
        EXPECT_EQ(header(reply, "Replay-Nonce").size(), 43u);
        EXPECT_EQ(stored_account(c.target->id), before);
        // An empty `warning` means that nothing is asserted about the log, not that the log has to
        // be silent.
        if (!c.warning.empty()) {
            EXPECT_EQ(log.count(Level::Warn, kHandlers, c.warning), 1u);
        }
    }
}

TEST_F(AccountHandlersTest, AnUnknownAccountIsNotFoundBeforeTheNonceIsSpent) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const std::string nonce = fresh_nonce();
    const std::string missing = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    // The nonce is set explicitly so that it can be checked after the request. The kid names an
    // existing account and the url fits the path, which leaves the id in the path as the thing
    // that is not found.
    const std::string body = signed_body(key, {{"kid", kid_of(account)}, {"nonce", nonce}}, url("/acct/" + missing), "");
    const http::Response reply = run(update_account(state_, missing, post("/acct/" + missing, body)));
    EXPECT_EQ(problem_of(reply), "404 urn:ietf:params:acme:error:accountDoesNotExist Account not found: " + missing);
    // `consume_nonce` succeeds only for a nonce that is still unspent, so success proves that the
    // handler gave up before reaching it. The check itself spends the nonce.
    EXPECT_TRUE(engine().nonce_store.consume_nonce(nonce));
}

// Lets a change land right after the account is first read, as a request running beside the
// update would.
class AccountStoreWithAChangeInBetween final : public state::AccountStore {
public:
    // The change is armed from construction on and fires at the first `get` through this class.
    // Preparing the store therefore has to go through `inner()`, or the change would be used up
    // before the request runs.
    explicit AccountStoreWithAChangeInBetween(std::function<void(state::MemoryAccountStore&)> change)
        : change_(std::move(change)) {}
    state::MemoryAccountStore& inner() { return inner_; }

    std::optional<state::Account> find_by_thumbprint(std::string_view t) const override { return inner_.find_by_thumbprint(t); }
    // The copy is taken before the change is applied and returned after it, so the caller holds an
    // account that is already outdated. `std::exchange` empties `change_` before calling it, which
    // limits the change to the first read; later reads see the changed account.
    std::optional<state::Account> get(std::string_view id) const override {
        auto found = inner_.get(id);
        if (change_) std::exchange(change_, nullptr)(inner_);
        return found;
    }
    base::Result<state::Account, state::StateError> create(state::Account a) override { return inner_.create(std::move(a)); }
    base::Result<state::Account, state::StateError> update(state::Account a) override { return inner_.update(std::move(a)); }
    std::vector<state::Account> list() const override { return inner_.list(); }
    // Does not forward like the other overrides: it reports success without writing anything, as
    // this store has no folder behind it.
    base::Result<void, state::StateError> write_file(const state::Account&, bool) const override { return base::Ok{}; }
    state::Account commit(state::Account a, bool created) override { return inner_.commit(std::move(a), created); }

private:
    // Both members are mutable because `get` is const in the interface, yet has to use up the
    // change and write to the inner store.
    mutable std::function<void(state::MemoryAccountStore&)> change_;
    mutable state::MemoryAccountStore inner_;
};

TEST_F(AccountHandlersTest, AContactChangeKeepsAKeyChangeThatLandedWhileItRan) {
    const TestKey& old_key = key_of(JwsAlgorithm::ES256);
    const TestKey& new_key = key_of(JwsAlgorithm::ES384);
    state::Account account = add_account(old_key);
    // The lambda captures by reference, which works because `account` and `new_key` live until the
    // end of the test. It sets the key and the thumbprint together, since the store looks accounts
    // up by thumbprint and the two must describe the same key.
    auto store = std::make_unique<AccountStoreWithAChangeInBetween>([&](state::MemoryAccountStore& inner) {
        state::Account rolled = *inner.get(account.id);
        rolled.jwk = new_key.jwk();
        rolled.jwk_thumbprint = engine::jwk_thumbprint(new_key.jwk()).value();
        inner.update(rolled).value();
    });
    // Created through the inner store, so that the armed change waits for the handler's first
    // read.
    store->inner().create(account).value();
    engine().accounts.value = std::move(store);

    // Signed with the old key and still accepted: the handler verifies against the account it read
    // first, before the change landed. What matters is the write that follows.
    const http::Response reply = update_payload(old_key, account, R"({"contact":["mailto:new@example.com"]})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto stored = stored_account(account.id);
    EXPECT_EQ(stored->contact, std::vector<std::string>{"mailto:new@example.com"});
    // Writing the first copy back with new contacts would restore the old key here and undo a
    // completed roll-over. The update has to apply the contacts to the account as it stands at the
    // time of the write.
    EXPECT_EQ(stored->jwk, new_key.jwk());
    EXPECT_EQ(engine().accounts.value->find_by_thumbprint(engine::jwk_thumbprint(new_key.jwk()).value())->id, account.id);
}

TEST_F(AccountHandlersTest, AWriteTheFileStoreCannotMakeIsAnInternalErrorAndChangesNothing) {
    state::testing::ScratchDir dir;
    // The file-backed store must be in place before the account is added, so that the account is
    // in it when its folder is made unusable.
    engine().accounts.value = state::load_accounts_from_dir(dir.path()).value();
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    // The accounts folder turns into a file: no account file can be written into it.
    std::filesystem::remove_all(dir.path() / "accounts");
    state::testing::write_text(dir.path() / "accounts", "not a folder");

    const http::Response reply = update_payload(key, account, R"({"status":"deactivated"})");
    // Only the fixed start of the message is checked; the rest is the reason for the failed write.
    EXPECT_THAT(problem_of(reply), ::testing::StartsWith("500 urn:ietf:params:acme:error:serverInternal Internal error: "
                                                         "Failed to update account: "));
    // The account in the store must still be valid although its write failed. Were memory changed
    // first, the client would be told of an error while the account was in fact deactivated until
    // the next load.
    EXPECT_EQ(stored_account(account.id)->status, AccountStatus::Valid);
}

// ---- key change ----

TEST_F(AccountHandlersTest, ARollOverMovesTheAccountToTheNewKey) {
    const TestKey old_key = TestKey::generate(JwsAlgorithm::ES256);
    const TestKey new_key = TestKey::generate(JwsAlgorithm::ES256);
    const state::Account account = add_account(old_key);
    // A real, unspent nonce placed in the inner header. Only the outer JWS spends one, so this
    // must still be consumable after the roll-over.
    const std::string inner_nonce = fresh_nonce();
    LogCapture log;
    const http::Response reply = roll(kid_body(old_key, account, "/key-change",
                                               inner_jws(new_key, old_key, account, {{"nonce", inner_nonce}})));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(header_names(reply), (std::vector<std::string>{"content-type", "location", "Replay-Nonce"}));
    EXPECT_EQ(header(reply, "location"), kid_of(account));
    EXPECT_EQ(member(reply, "orders"), kid_of(account) + "/orders");
    EXPECT_EQ(log.count(Level::Info, kHandlers, "Account key changed successfully: " + account.id), 1u);
    const std::string thumbprint = engine::jwk_thumbprint(new_key.jwk()).value();
    EXPECT_EQ(log.count(Level::Info, "drelm_acme::server::processing",
                        "Account " + account.id + " key changed to thumbprint " + thumbprint),
              1u);
    // The inner nonce was read, not spent.
    EXPECT_TRUE(engine().nonce_store.consume_nonce(inner_nonce));

    // The three requests that follow show the switch from outside: the old key no longer signs for
    // the account, the new one does, and a new-account request under the new key finds the
    // existing account instead of creating one.
    EXPECT_EQ(problem_of(update_payload(old_key, account, "")),
              "403 urn:ietf:params:acme:error:unauthorized Unauthorized: JWS signature verification failed");
    EXPECT_EQ(update_payload(new_key, account, "").status, 200);
    const http::Response found = run(new_account(state_, post("/new-acct", jwk_body(new_key, "/new-acct", "{}"))));
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(header(found, "location"), kid_of(account));
    // The old thumbprint must be gone from the lookup as well, or the old key would still lead to
    // this account.
    EXPECT_FALSE(engine().accounts.value->find_by_thumbprint(engine::jwk_thumbprint(old_key.jwk()).value()));
}

TEST_F(AccountHandlersTest, ARollOverToAKeyMadeAndSignedByJosepy) {
    const TestKey old_key = TestKey::generate(JwsAlgorithm::ES256);
    const state::Account account = add_account(old_key);
    const nlohmann::ordered_json inner_payload{{"account", kid_of(account)}, {"oldKey", state::to_json(old_key.jwk())}};
    // Issued ahead because josepy signs both bodies in one call, before the roll-over has taken
    // place.
    const std::string read_nonce = fresh_nonce();
    // Both bodies are signed by the same ES384 key. The first becomes the inner JWS, whose nonce
    // is never checked, so any text will do there; the second is a POST-as-GET that can only
    // succeed once the account holds that key.
    const auto josepy = engine::testing::josepy_sign(
        "ES384", {{url("/key-change"), "unused", inner_payload.dump(), std::nullopt},
                  {url("/acct/") + account.id, read_nonce, "", kid_of(account)}});
    const http::Response reply = roll(kid_body(old_key, account, "/key-change", josepy.bodies[0]));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(stored_account(account.id)->jwk_thumbprint, josepy.thumbprint);
    EXPECT_EQ(update(account, josepy.bodies[1]).status, 200);
}

TEST_F(AccountHandlersTest, EveryRefusalOfTheRollOverInItsOrder) {
    const TestKey& old_key = key_of(JwsAlgorithm::ES256);
    const TestKey& new_key = key_of(JwsAlgorithm::ES384);
    const TestKey& taken_key = key_of(JwsAlgorithm::RS256);
    const state::Account account = add_account(old_key);
    add_account(taken_key);
    // Its case is signed with `old_key`, which never belonged to this account. That makes no
    // difference, since the missing stored key is noticed before a signature is verified.
    state::Account keyless = add_account(TestKey::generate(JwsAlgorithm::ES256));
    keyless.jwk.reset();
    engine().accounts.value->update(keyless).value();
    const std::string kc = url("/key-change");
    const std::string good_inner = inner_jws(new_key, old_key, account);
    // Sent once as a correct roll-over, then used again as the case with a spent nonce. It is
    // otherwise in order, so the nonce alone explains that refusal.
    const std::string reused = kid_body(old_key, account, "/key-change", good_inner);
    EXPECT_EQ(problem_of(roll(reused)).substr(0, 3), "200");  // spends the nonce
    // The account holds the new key now: put the old one back for the rest.
    state::Account restored = *stored_account(account.id);
    restored.jwk = old_key.jwk();
    restored.jwk_thumbprint = engine::jwk_thumbprint(old_key.jwk()).value();
    engine().accounts.value->update(restored).value();

    // Wraps an inner payload in a correct outer JWS with a nonce of its own, so a case built with
    // it gets past the outer checks and fails on its inner part.
    const auto outer = [&](std::string_view inner) { return kid_body(old_key, account, "/key-change", inner); };
    // Unlike `inner_jws`, this leaves the header to the caller, so a case can omit a member or
    // sign with a key other than the one in `jwk`.
    const auto inner_with = [&](nlohmann::ordered_json header, std::string payload, const TestKey& signer) {
        return signer.body(std::move(header), payload);
    };
    const std::string good_payload = key_change_payload(account, old_key);
    struct Case {
        // The number is the place of the failing check in the sequence of the roll-over. A case is
        // correct up to that step, so moving a check forward or back can change which refusal it
        // gets.
        std::string step;
        std::string body;
        std::string problem;
    };
    // Several answers differ from those of an account update: a missing stored key is 500 here and
    // 403 there, and a failed outer signature is 400 malformed instead of 403. URLs are compared
    // exactly, as the trailing slashes in steps 3 and 15 show. The mismatched ES256 case is signed
    // by a P-256 key, so only the curve of the P-384 `jwk` is wrong. Step 18 relies on the account
    // added for `taken_key` above, and also refuses a roll-over to the key the account already
    // has.
    const std::vector<Case> cases = {
        {"1 not a JWS", "{}", "400 urn:ietf:params:acme:error:malformed Invalid JWS: Invalid JWS JSON: missing field"},
        {"2 a spent nonce", reused, "400 urn:ietf:params:acme:error:badNonce Invalid or missing nonce"},
        {"3 another url", kid_body(old_key, account, "/key-change/", good_inner),
         "403 urn:ietf:params:acme:error:unauthorized Unauthorized: JWS url mismatch: expected " + kc},
        {"4 no kid", signed_body(old_key, {{"jwk", state::to_json(old_key.jwk())}}, kc, good_inner),
         "401 urn:ietf:params:acme:error:accountDoesNotExist Account required"},
        {"5 a kid without an id", signed_body(old_key, {{"kid", url("/acct/")}}, kc, good_inner),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Invalid kid format"},
        {"6 no such account", signed_body(old_key, {{"kid", url("/acct/nobody")}}, kc, good_inner),
         "404 urn:ietf:params:acme:error:accountDoesNotExist Account not found: nobody"},
        {"7 no stored key", kid_body(old_key, keyless, "/key-change", good_inner),
         "500 urn:ietf:params:acme:error:serverInternal Internal error: Account has no stored key"},
        {"8 another outer key", kid_body(stranger(), account, "/key-change", good_inner),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Outer JWS signature verification failed"},
        {"8 an outer algorithm refused",
         signed_body(old_key, {{"alg", "none"}, {"kid", kid_of(account)}}, kc, good_inner),
         "400 urn:ietf:params:acme:error:badSignatureAlgorithm Bad signature algorithm: Unsupported algorithm: none"},
        {"9 an outer payload not UTF-8", outer("\xff\xfe"),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Invalid UTF-8 payload: "},
        {"10 an inner payload not a JWS", outer(R"({"protected":"e30"})"),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Invalid JWS JSON: missing field `payload`"},
        {"10 an inner header without url", outer(inner_with({{"jwk", state::to_json(new_key.jwk())}}, good_payload, new_key)),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Invalid protected header: missing field `url`"},
        {"11 no new key", outer(inner_with({{"url", kc}}, good_payload, new_key)),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Inner JWS missing new key (jwk)"},
        {"12 signed by another key than the new one",
         outer(inner_with({{"alg", "ES384"}, {"jwk", state::to_json(new_key.jwk())}, {"url", kc}}, good_payload,
                          TestKey::generate(JwsAlgorithm::ES384))),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Inner JWS signature verification failed"},
        {"12 an inner algorithm that does not fit the key",
         outer(inner_with({{"alg", "ES256"}, {"jwk", state::to_json(new_key.jwk())}, {"url", kc}}, good_payload, old_key)),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Expected P-256 curve, got P-384"},
        {"13 another inner url", outer(inner_jws(new_key, old_key, account, {{"url", url("/new-acct")}})),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Inner JWS URL mismatch"},
        {"14 no old key", outer(inner_with({{"jwk", state::to_json(new_key.jwk())}, {"url", kc}},
                                           R"({"account":")" + kid_of(account) + R"("})", new_key)),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Invalid JSON payload: missing field `oldKey`"},
        {"14 an empty inner payload", outer(inner_with({{"jwk", state::to_json(new_key.jwk())}, {"url", kc}}, "", new_key)),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Invalid JSON payload: "},
        {"15 an account URL with a trailing slash",
         outer(inner_with({{"jwk", state::to_json(new_key.jwk())}, {"url", kc}},
                          key_change_payload(account, old_key, kid_of(account) + "/"), new_key)),
         "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Account URL mismatch"},
        {"16 an old key that is not the account's",
         outer(inner_with({{"jwk", state::to_json(new_key.jwk())}, {"url", kc}}, key_change_payload(account, stranger()),
                          new_key)),
         "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Old key does not match current account key"},
        {"16 an old key without its curve",
         outer(inner_with({{"jwk", state::to_json(new_key.jwk())}, {"url", kc}},
                          R"({"account":")" + kid_of(account) + R"(","oldKey":{"kty":"EC","x":"AA","y":"AA"}})", new_key)),
         "400 urn:ietf:params:acme:error:malformed Invalid JWS: Missing EC curve"},
        // Step 17, the new key's thumbprint, cannot fail once step 12 verified a signature under
        // that key: both need the same members.
        {"18 a key another account holds", outer(inner_jws(taken_key, old_key, account)),
         "400 urn:ietf:params:acme:error:malformed Malformed request: New key is already in use by another account"},
        {"18 the account's own key", outer(inner_jws(old_key, old_key, account)),
         "400 urn:ietf:params:acme:error:malformed Malformed request: New key is already in use by another account"},
    };
    // Read after the old key was put back; this is the state that has to survive the whole table.
    const state::Account before = *stored_account(account.id);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // A new capture per case, so that the count of 1 below refers to this refusal alone.
        LogCapture log;
        const http::Response reply = roll(c.body);
        EXPECT_EQ(problem_of(reply).substr(0, c.problem.size()), c.problem);
        EXPECT_EQ(header(reply, "Replay-Nonce").size(), 43u);
        EXPECT_FALSE(reply.headers.contains("location"));
        // The warning repeats the detail sent to the client, so the expected text is taken from
        // the reply itself.
        EXPECT_EQ(log.count(Level::Warn, kHandlers, "ACME key change failed: " + testing::detail_of(reply)), 1u);
        EXPECT_EQ(stored_account(account.id), before);
    }
}

// The roll-over is correct in every other respect, so the status of the account is what stops it.
// Both statuses share one message, and the old key must remain stored.
TEST_F(AccountHandlersTest, DeactivatedAndRevokedAccountsCannotRollTheirKey) {
    for (const AccountStatus status : {AccountStatus::Deactivated, AccountStatus::Revoked}) {
        SCOPED_TRACE(state::to_string(status));
        const TestKey old_key = TestKey::generate(JwsAlgorithm::ES256);
        const state::Account account = add_account(old_key, status);
        const http::Response reply = roll(roll_body(old_key, account, TestKey::generate(JwsAlgorithm::ES256)));
        EXPECT_EQ(problem_of(reply), "401 urn:ietf:params:acme:error:unauthorized Unauthorized: Account is deactivated");
        EXPECT_EQ(stored_account(account.id)->jwk, old_key.jwk());
    }
}

TEST_F(AccountHandlersTest, ABodyThatIsNoJwsLeavesItsNonceUnspentAndALaterRefusalSpendsIt) {
    const TestKey& old_key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(old_key);
    const std::string nonce = fresh_nonce();
    // The nonce stands in the text, but the body cannot be parsed as a JWS, so the handler never
    // gets to see it as a nonce.
    roll("not a jws, nonce " + nonce);
    EXPECT_TRUE(engine().nonce_store.consume_nonce(nonce));
    // A second nonce is needed because the check above spent the first. This time the JWS is
    // readable and fails on its url, which is compared after the nonce has been consumed.
    const std::string second = fresh_nonce();
    roll(signed_body(old_key, {{"kid", kid_of(account)}, {"nonce", second}}, url("/elsewhere"), "{}"));
    EXPECT_FALSE(engine().nonce_store.consume_nonce(second));
}

// Key changes of many accounts to one key, all let go at once on several threads.
class KeyChangeRaceTest : public AccountHandlersTest {
protected:
    // Starts one key change per body and returns the replies in the order of the bodies.
    std::vector<http::Response> race(const std::vector<std::string>& bodies) {
        // Sized before the start so that each coroutine writes to its own element. No lock is
        // needed for that, and the vector never reallocates while the threads run.
        std::vector<http::Response> replies(bodies.size());
        boost::asio::thread_pool pool(4);
        {
            // Every change waits for the store until all of them are under way.
            auto held = engine().accounts.lock.try_lock();
            for (std::size_t i = 0; i < bodies.size(); ++i)
                boost::asio::co_spawn(
                    pool,
                    [this, &replies, &bodies, i]() -> boost::asio::awaitable<void> {
                        replies[i] = co_await key_change(state_, post("/key-change", bodies[i]));
                    },
                    boost::asio::detached);
            // Gives the coroutines time to reach the store's lock before the end of this scope
            // releases it. The pause only makes a real overlap likely; the expected result, one
            // winner, does not depend on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Must come before the return: the coroutines refer to `replies` and `bodies`, and the
        // replies are complete only once the pool has run out of work.
        pool.join();
        return replies;
    }
};

TEST_F(KeyChangeRaceTest, ManyChangesToOneKeyLeaveExactlyOneWinnerOnDisk) {
    state::testing::ScratchDir dir;
    engine().accounts.value = state::load_accounts_from_dir(dir.path()).value();
    const TestKey target = TestKey::generate(JwsAlgorithm::ES256);
    std::vector<TestKey> keys;
    std::vector<std::string> bodies;
    // Eight accounts with a key each, and eight roll-overs to the same target. The bodies are
    // signed here, ahead of the race, so that the threads compete over the change and not over the
    // signing.
    for (int i = 0; i < 8; ++i) {
        keys.push_back(TestKey::generate(JwsAlgorithm::ES256));
        const state::Account account = add_account(keys.back());
        bodies.push_back(roll_body(keys.back(), account, target));
    }
    const std::vector<http::Response> replies = race(bodies);
    std::size_t winners = 0;
    for (const http::Response& reply : replies) {
        if (reply.status == 200) {
            ++winners;
            continue;
        }
        // A loser must get the ordinary refusal for a key in use, not an internal error. With
        // eight changes that makes one 200 and seven of these.
        EXPECT_EQ(problem_of(reply),
                  "400 urn:ietf:params:acme:error:malformed Malformed request: New key is already in use by another account");
    }
    EXPECT_EQ(winners, 1u);
    const std::string thumbprint = engine::jwk_thumbprint(target.jwk()).value();
    std::size_t holders = 0;
    // Loads the folder into a second store, so the count rests on what was written to disk and not
    // on the memory of the store that ran the race. Two holders would mean that a losing change
    // had reached its file.
    for (const state::Account& account : state::load_accounts_from_dir(dir.path()).value()->list())
        holders += account.jwk_thumbprint == thumbprint ? 1 : 0;
    EXPECT_EQ(holders, 1u);
}

}  // namespace
}  // namespace drelm::acme::endpoints
