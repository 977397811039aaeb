/*
 * Drives process_new_account with signed request bodies and judges it by the verdict, by the
 * accounts left in the store and by the MAC keys left in the map. NewAccountTest builds and runs
 * the requests on the engine state it shares with EngineFixture, and each test first changes the
 * settings, keys or stores it needs. binding() makes external account bindings that match the key
 * put in place by issue_mac_key(). One test leaves the one-call helpers aside and runs two
 * coroutines on its own io_context, to make their steps overlap.
 */
#include <utility>  // before any Asio header

#include "acme/engine/new_account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "acme/engine/testing/engine_fixture.hpp"

namespace drelm::acme::engine {
namespace {

using ::testing::StartsWith;
using testing::b64;
using testing::EngineFixture;
using testing::key_of;
using testing::run;
using testing::stranger;
using testing::TestKey;
using testing::url;
using testing::verdict;

// Used both by issue_mac_key() and as the default of binding(), so a default binding names the
// issued key.
constexpr std::string_view kKid = "operator-key-1";

// Each call returns a new buffer. As the default argument of binding() it is a temporary seen
// through a view, which lives until the full expression with the call ends.
base::Bytes mac_key() { return base::Bytes(32, 0x5a); }

// A binding for `bound` (the key in its payload) MACed with `key` under HS256.
nlohmann::ordered_json binding(const TestKey& bound, base::ByteView key = mac_key(), std::string_view kid = kKid) {
    // The url is that of the outer request, as RFC 8555 asks of a binding.
    const nlohmann::ordered_json header{{"alg", "HS256"}, {"kid", kid}, {"url", url("/new-acct")}};
    const std::string protected_b64 = b64(header.dump());
    const std::string payload_b64 = b64(state::to_json(bound.jwk()).dump());
    // The MAC covers the encoded texts joined by a dot, so the same two strings must be signed and
    // sent; encoding the JSON again could change the bytes.
    const std::string input = protected_b64 + "." + payload_b64;
    // The buffer fits any digest OpenSSL has. HMAC sets length to 32 for SHA-256, and only that
    // many bytes go into the signature.
    unsigned char tag[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), tag, &length);
    return {{"protected", protected_b64}, {"payload", payload_b64}, {"signature", b64(base::ByteView(tag, length))}};
}

// An account store whose every write fails, as a file store on a full disk does.
class FailingAccountStore final : public state::AccountStore {
public:
    // Finding nothing, without an error, lets a registration pass the lookup and get as far as the
    // write that fails.
    std::optional<state::Account> find_by_thumbprint(std::string_view) const override { return std::nullopt; }
    std::optional<state::Account> get(std::string_view) const override { return std::nullopt; }
    base::Result<state::Account, state::StateError> create(state::Account) override {
        return base::Err(state::StateError::io("disk full"));
    }
    base::Result<state::Account, state::StateError> update(state::Account) override {
        return base::Err(state::StateError::io("disk full"));
    }
    std::vector<state::Account> list() const override { return {}; }
    base::Result<void, state::StateError> write_file(const state::Account&, bool) const override {
        return base::Err(state::StateError::io("disk full"));
    }
    // Must not be reached once a write has failed. ADD_FAILURE marks the test as failed but does
    // not return, so an account still has to be handed back.
    state::Account commit(state::Account account, bool) override {
        ADD_FAILURE() << "an account not written was kept";
        return account;
    }
};

class NewAccountTest : public EngineFixture {
protected:
    // Puts the public key itself in the header as jwk, since a client without an account has no
    // kid to name.
    std::string registration(const TestKey& key, const nlohmann::ordered_json& payload) {
        return request(key, {{"jwk", state::to_json(key.jwk())}}, url("/new-acct"), payload.dump());
    }
    // run() finishes the coroutine before it returns, so the viewed body need only last for this
    // call.
    AcmeResult<NewAccountResult> new_account(std::string_view body) {
        return run(process_new_account(state_, base::as_bytes(body)));
    }
    // Writes to the map without taking its lock, so call it only while no request is running.
    void issue_mac_key() { state_.eab_mac_keys.value.emplace(std::string(kKid), base::SecretBytes(mac_key())); }

    // The least that is accepted when the server has no terms and requires no binding.
    const nlohmann::ordered_json contact_only{{"contact", {"mailto:admin@example.com"}}};
};

TEST_F(NewAccountTest, CreatesAnAccountForEachKeyAndFindsItAgainByKey) {
    for (const JwsAlgorithm algorithm : kAcceptedJwsAlgorithms) {
        SCOPED_TRACE(name_of(algorithm));
        const TestKey& key = key_of(algorithm);
        // No terms are set in this test, so an explicit false is no obstacle. The capitals in the
        // address show that a contact is stored as it was sent.
        const auto created = new_account(registration(key, {{"contact", {"mailto:Admin@Example.com"}}, {"termsOfServiceAgreed", false}}));
        ASSERT_TRUE(created) << verdict(created);
        EXPECT_TRUE(created->created);
        const state::Account& account = created->account;
        // A UUID in text form has 32 hex digits and 4 hyphens.
        EXPECT_EQ(account.id.size(), 36u);
        EXPECT_EQ(account.status, state::AccountStatus::Valid);
        EXPECT_EQ(account.contact, std::vector<std::string>{"mailto:Admin@Example.com"});
        EXPECT_EQ(account.terms_of_service_agreed, false);
        EXPECT_EQ(account.jwk, key.jwk());
        EXPECT_EQ(account.jwk_thumbprint, jwk_thumbprint(key.jwk()).value());
        EXPECT_EQ(state_.accounts.value->get(account.id), account);

        // The same key again: the first account, whatever the payload, even an empty one.
        for (const std::string payload : {"", "not json", R"({"onlyReturnExisting":true})"}) {
            // Built with request() and not registration(), which could only send valid JSON. The
            // signature is still valid, and that is all a known key needs.
            const auto found = new_account(request(key, {{"jwk", state::to_json(key.jwk())}}, url("/new-acct"), payload));
            ASSERT_TRUE(found) << verdict(found);
            EXPECT_FALSE(found->created);
            EXPECT_EQ(found->account, account);
        }
    }
}

// The payload would be good enough for a new account, so the test would notice if a deactivated
// account were passed over and replaced. Comparing whole accounts also shows that the request did
// not change it.
TEST_F(NewAccountTest, AKnownKeyFindsItsAccountWhateverItsStatus) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account deactivated = add_account(key, state::AccountStatus::Deactivated);
    const auto found = new_account(registration(key, contact_only));
    ASSERT_TRUE(found) << verdict(found);
    EXPECT_FALSE(found->created);
    EXPECT_EQ(found->account, deactivated);
}

TEST_F(NewAccountTest, Refusals) {
    state_.settings.terms_of_service = "https://acme.test/terms";
    const TestKey& key = key_of(JwsAlgorithm::ES384);
    // Adds the agreement to a copy, so that the terms are no second reason for refusal in the
    // contact cases. Given {}, it starts from a null value, which indexing turns into an object.
    const auto agreed = [](nlohmann::ordered_json payload) {
        payload["termsOfServiceAgreed"] = true;
        return payload;
    };
    // expected is only the beginning of the verdict. The case with 65 letters, for instance, lists
    // just the first four of them.
    struct Case {
        std::string name;
        std::string body;
        std::string expected;
    };
    // Names an account by kid where a new registration must carry its key, so the header is well
    // formed but has no jwk.
    const std::string jwk_less = request(key, {{"kid", url("/acct/x")}}, url("/new-acct"), contact_only.dump());
    // Apart from the fault it is named for, a case is kept acceptable up to the check it aims at.
    // The limits are tried just past their edge, as with 65 bytes where the local part may have
    // 64.
    const std::vector<Case> cases = {
        {"no jwk", jwk_less, "InvalidJws: Invalid JWS: Missing JWK in new account request"},
        {"wrong url", request(key, {{"jwk", state::to_json(key.jwk())}}, url("/new-account"), "{}"),
         "Unauthorized: Unauthorized: JWS url mismatch: expected https://acme.test/dir/new-acct"},
        {"jwk of another key", request(stranger(), {{"alg", "ES384"}, {"jwk", state::to_json(key.jwk())}}, url("/new-acct"), "{}"),
         "InvalidJws: Invalid JWS: Invalid ES384 signature length"},
        {"unsupported alg", request(key, {{"alg", "ES512"}, {"jwk", state::to_json(key.jwk())}}, url("/new-acct"), "{}"),
         "BadSignatureAlgorithm: Bad signature algorithm: Unsupported algorithm: ES512"},
        {"empty payload", request(key, {{"jwk", state::to_json(key.jwk())}}, url("/new-acct"), ""),
         "InvalidJws: Invalid JWS: Empty payload"},
        {"contact given twice", request(key, {{"jwk", state::to_json(key.jwk())}}, url("/new-acct"),
                                        R"({"contact":["mailto:a@example.com"],"contact":["mailto:b@example.com"]})"),
         "InvalidJws: Invalid JWS: Invalid JSON payload: duplicate field `contact`"},
        {"only existing, unknown key", registration(key, {{"onlyReturnExisting", true}}),
         "AccountNotFound: Account not found: Account does not exist"},
        {"no contact", registration(key, agreed({})),
         "InvalidContact: Invalid contact: At least one contact email is required (e.g. mailto:"},
        {"empty contact list", registration(key, agreed({{"contact", nlohmann::ordered_json::array()}})),
         "InvalidContact: Invalid contact: At least one contact email is required (e.g. mailto:"},
        {"scheme in capitals", registration(key, agreed({{"contact", {"MAILTO:a@example.com"}}})),
         "InvalidContact: Invalid contact: Contact must use mailto: scheme, got: MAILTO:a@example.com"},
        {"telephone", registration(key, agreed({{"contact", {"tel:+1555"}}})),
         "InvalidContact: Invalid contact: Contact must use mailto: scheme, got: tel:+1555"},
        {"second contact bad", registration(key, agreed({{"contact", {"mailto:a@example.com", "mailto:a@@example.com"}}})),
         "InvalidContact: Invalid contact: Invalid email address: a@@example.com"},
        {"empty local part", registration(key, agreed({{"contact", {"mailto:@example.com"}}})),
         "InvalidContact: Invalid contact: Invalid email address: @example.com"},
        {"65-byte local part", registration(key, agreed({{"contact", {"mailto:" + std::string(65, 'a') + "@example.com"}}})),
         "InvalidContact: Invalid contact: Invalid email address: aaaa"},
        {"local part ends in a dot", registration(key, agreed({{"contact", {"mailto:a.@example.com"}}})),
         "InvalidContact: Invalid contact: Invalid email address: a.@example.com"},
        {"single-label domain", registration(key, agreed({{"contact", {"mailto:a@localhost"}}})),
         "InvalidContact: Invalid contact: Invalid email address: a@localhost"},
        {"domain with ..", registration(key, agreed({{"contact", {"mailto:a@example..com"}}})),
         "InvalidContact: Invalid contact: Invalid email address: a@example..com"},
        {"label begins with -", registration(key, agreed({{"contact", {"mailto:a@-x.example.com"}}})),
         "InvalidContact: Invalid contact: Invalid email address: a@-x.example.com"},
        {"non-ASCII domain", registration(key, agreed({{"contact", {"mailto:a@b\xc3\xbc.example.com"}}})),
         "InvalidContact: Invalid contact: Invalid email address: a@b\xc3\xbc.example.com"},
        {"terms not agreed", registration(key, contact_only),
         "Malformed: Malformed request: termsOfServiceAgreed must be true when terms of service are configured (RFC 8555 §7.3.1)"},
    };
    // All the cases present the same key. If one of them wrongly stored an account, later ones
    // signed by that key would find it and succeed, so a single fault can show up as several
    // failures.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(verdict(new_account(c.body)), StartsWith(c.expected));
    }
    EXPECT_TRUE(state_.accounts.value->list().empty()) << "a refused request stores nothing";
    // Comes after the check for an empty store because this one does create an account. Doubled
    // dots are refused in the domain but not in the local part.
    const auto doubled_dots = new_account(registration(key, agreed({{"contact", {"mailto:a..b@example.com"}}})));
    EXPECT_TRUE(doubled_dots) << verdict(doubled_dots);
}

TEST_F(NewAccountTest, ExternalAccountBindingIsRequiredAndUsedOnce) {
    state_.settings.external_account_required = true;
    issue_mac_key();
    const TestKey& first = key_of(JwsAlgorithm::ES256);
    const TestKey& second = key_of(JwsAlgorithm::RS256);

    EXPECT_EQ(verdict(new_account(registration(first, contact_only))),
              "ExternalAccountRequired: External account binding required");
    // This request also lacks the required binding, so the verdict tells which of the two checks
    // runs first.
    nlohmann::ordered_json bad_contact{{"contact", {"tel:1"}}};
    EXPECT_THAT(verdict(new_account(registration(first, bad_contact))), StartsWith("InvalidContact"))
        << "the contacts are checked first";

    // The right kid with a MAC made from other key bytes. The failure must leave the operator's
    // key in the map, since the good binding below still depends on it.
    nlohmann::ordered_json wrong_mac = contact_only;
    wrong_mac["externalAccountBinding"] = binding(first, base::Bytes(32, 0x01));
    EXPECT_EQ(verdict(new_account(registration(first, wrong_mac))),
              "Unauthorized: Unauthorized: EAB HMAC-SHA256 signature verification failed");

    nlohmann::ordered_json good = contact_only;
    good["externalAccountBinding"] = binding(first);
    const auto created = new_account(registration(first, good));
    ASSERT_TRUE(created) << verdict(created);
    EXPECT_TRUE(created->created);
    // The key leaves the map with the stored account.
    EXPECT_FALSE(state_.eab_mac_keys.value.contains(std::string(kKid)));

    nlohmann::ordered_json reused = contact_only;
    // Correctly made for the second key, so the used-up MAC key is the only reason to refuse it.
    // Repeating the first key would prove nothing, because its account would be returned before
    // the binding was read.
    reused["externalAccountBinding"] = binding(second);
    EXPECT_EQ(verdict(new_account(registration(second, reused))),
              "Unauthorized: Unauthorized: EAB MAC key not found for kid='operator-key-1'");
    EXPECT_EQ(state_.accounts.value->list().size(), 1u);
}

// The test neither requires a binding nor issues a MAC key. Were the unasked binding ignored,
// contact_only would be enough to create the account.
TEST_F(NewAccountTest, AnUnaskedBindingIsCheckedAllTheSame) {
    nlohmann::ordered_json payload = contact_only;
    payload["externalAccountBinding"] = binding(key_of(JwsAlgorithm::ES256));
    EXPECT_EQ(verdict(new_account(registration(key_of(JwsAlgorithm::ES256), payload))),
              "Unauthorized: Unauthorized: EAB MAC key not found for kid='operator-key-1'");
}

TEST_F(NewAccountTest, TheMacKeyIsPutBackWhenTheAccountCannotBeStored) {
    issue_mac_key();
    // Replaced after the key is issued and before the request, so the binding verifies, the key is
    // taken out, and only the write fails.
    state_.accounts.value = std::make_unique<FailingAccountStore>();
    nlohmann::ordered_json payload = contact_only;
    payload["externalAccountBinding"] = binding(key_of(JwsAlgorithm::ES256));
    EXPECT_EQ(verdict(new_account(registration(key_of(JwsAlgorithm::ES256), payload))),
              "Internal: Internal error: Failed to create account: disk full");
    ASSERT_TRUE(state_.eab_mac_keys.value.contains(std::string(kKid))) << "the operator's key is not lost";

    // With a working store the same binding must pass. This shows that the key came back under its
    // kid with its bytes intact, which contains() alone could not.
    state_.accounts.value = std::make_unique<state::MemoryAccountStore>();
    const auto created = new_account(registration(key_of(JwsAlgorithm::ES256), payload));
    EXPECT_TRUE(created) << verdict(created);
}

TEST_F(NewAccountTest, TwoConcurrentRegistrationsCannotShareOneMacKey) {
    issue_mac_key();
    const TestKey& first = key_of(JwsAlgorithm::ES256);
    const TestKey& second = key_of(JwsAlgorithm::ES384);
    nlohmann::ordered_json one = contact_only, two = contact_only;
    one["externalAccountBinding"] = binding(first);
    two["externalAccountBinding"] = binding(second);
    // The coroutines only view these bodies, so both strings must outlive context.run().
    const std::string body_one = registration(first, one), body_two = registration(second, two);
    boost::asio::io_context context;
    // Needs no lock, as both coroutines run on this thread, inside poll() and run().
    std::vector<std::string> verdicts;
    // The lambda copies the pointer, because the loop variable has moved on by the time the
    // coroutine first runs.
    for (const std::string* body : {&body_one, &body_two})
        boost::asio::co_spawn(context, [&, body]() -> boost::asio::awaitable<void> {
            verdicts.push_back(verdict(co_await process_new_account(state_, base::as_bytes(*body))));
        }, boost::asio::detached);
    // Both wait at the key map's lock, so both get as far as verifying before either stores.
    auto held = state_.eab_mac_keys.lock.try_lock();
    ASSERT_TRUE(held);
    // poll() runs what is ready and returns without waiting, which leaves both requests suspended
    // at the lock. With run() here the test would hang, as the lock is released only further down.
    context.poll();
    EXPECT_TRUE(verdicts.empty());
    // Released by hand, since the guard would otherwise hold the lock until the end of the test
    // and run() could not finish.
    held->unlock();
    context.run();
    ASSERT_EQ(verdicts.size(), 2u);
    // Which of the two wins is left open. The other has to fail when it comes to take the key,
    // even though its binding was correct.
    EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), "ok"), 1);
    EXPECT_EQ(state_.accounts.value->list().size(), 1u);
}

TEST_F(NewAccountTest, ADatabaseFailureDuringTheLookupCreatesNoAccount) {
    // Taken as "no account", the failure would register a second account for a known key.
    db::PoolOptions options;
    // Bounds how long the test can wait for a connection that will not come.
    options.acquire_timeout = std::chrono::milliseconds(2000);
    // value() needs connect() to succeed although no database answers, so the failure first
    // appears when the lookup uses the pool.
    state_.db = db::DbStore::connect("postgresql://drelm@127.0.0.1:1/none", options).value();
    // The wording places the failure in the lookup; a failed insert would say "Failed to create
    // account".
    EXPECT_THAT(verdict(new_account(registration(key_of(JwsAlgorithm::ES256), contact_only))),
                StartsWith("Internal: Internal error: Failed to look up account: "));
}

TEST_F(NewAccountTest, RequestsSignedByJosepyRegisterAndAuthenticate) {
    // Both requests are signed in one go, before the server has chosen an id, so the second has to
    // name an account id fixed in advance.
    const std::string order_kid = url("/acct/") + "5f0e6a52-8d6b-4a57-9d0c-1b2b3c4d5e6f";
    // The bodies are made by another ACME implementation's library, so agreement here does not
    // rest on the fixture's own signing. The first entry has no kid and registers the key; the
    // second names order_kid. The nonces come from this state's store, which has to recognise
    // them.
    const auto signed_requests = testing::josepy_sign(
        "ES256", {{url("/new-acct"), state_.nonce_store.issue_nonce(), contact_only.dump(), std::nullopt},
                  {url("/new-order"), state_.nonce_store.issue_nonce(), R"({"identifiers":[]})", order_kid}});
    const auto created = new_account(signed_requests.bodies[0]);
    ASSERT_TRUE(created) << verdict(created);
    // josepy works out the thumbprint on its own, so a difference in how the key is written out
    // for hashing would show here.
    EXPECT_EQ(created->account.jwk_thumbprint, signed_requests.thumbprint);

    state::Account account = created->account;
    // Stores the registered key again under the id that the second request was signed for, so that
    // its kid leads to an account.
    account.id = "5f0e6a52-8d6b-4a57-9d0c-1b2b3c4d5e6f";
    ASSERT_TRUE(state_.accounts.value->create(account));
    const auto accepted = front(signed_requests.bodies[1]);
    EXPECT_TRUE(accepted) << verdict(accepted);
}

}  // namespace
}  // namespace drelm::acme::engine
