// DbStore against a real PostgreSQL server with db/schema.sql loaded (see testing/postgres_cluster.hpp).

#include "db/db_store.hpp"

#include <gtest/gtest.h>

#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/transaction>

#include <atomic>
#include <random>
#include <thread>

#include "common/aes_gcm.hpp"
#include "db/pg_values.hpp"
#include "db/testing/postgres_cluster.hpp"

// When the server ends a connection in the middle of a statement, the client library keeps the
// error result of that statement for good (one result, about 2 KiB). The test that ends
// connections mid-statement on purpose would otherwise fail the leak check of sanitizer runs.
extern "C" const char* __lsan_default_suppressions() { return "leak:pqxx::connection_base::exec_params\n"; }

namespace drelm::db {
namespace {

using testing::TestDatabase;

std::string unique(const std::string& prefix) {
    static std::mt19937_64 rng{std::random_device{}()};
    return prefix + "-" + std::to_string(rng());
}

// One query's rows, each as its columns' texts ("NULL" for null) joined by "|".
std::vector<std::string> rows(pqxx::connection& c, const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : pqxx::nontransaction(c).exec(sql)) {
        std::string line;
        for (const auto& field : row) {
            if (!line.empty()) line += "|";
            line += field.is_null() ? "NULL" : field.c_str();
        }
        out.push_back(line);
    }
    return out;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

const UtcTime kExpires = UtcTime::from_unix(1'900'000'000, 123'456'000);

class DbStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto connected = DbStore::connect(TestDatabase::shared().url());
        ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
        store = *connected;
        direct = TestDatabase::shared().connect();
    }

    StoredAccount new_account() {
        auto account = store->create_account(unique("thumb"), R"({"kty": "EC", "crv": "P-256", "x": "AA", "y": "BB"})",
                                             {"mailto:ops@example.org"}, true);
        EXPECT_TRUE(account.has_value()) << account.error().to_string();
        return *account;
    }
    // The surrogate id of an order or authorization row, which the records do not carry.
    std::string row_id(const char* table, const char* key_column, const std::string& key) {
        return rows(*direct, std::string("SELECT id FROM ") + table + " WHERE " + key_column + " = " + quoted(key)).at(0);
    }

    std::shared_ptr<DbStore> store;
    std::unique_ptr<pqxx::connection> direct;
};

template <typename T>
StoreError error_of(const base::Result<T, StoreError>& result) {
    EXPECT_FALSE(result.has_value());
    return result.has_value() ? StoreError::other("no error") : result.error();
}

TEST_F(DbStoreTest, AccountsAreCreatedFoundAndUpdated) {
    const std::string thumbprint = unique("thumb");
    auto created = store->create_account(thumbprint, R"({ "kty" : "EC", "crv": "P-256" })",
                                         {"mailto:a@example.org", "mailto:\"quoted\"@example.org"}, true);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    EXPECT_EQ(created->id.size(), 36u);
    EXPECT_EQ(created->status, "valid");
    EXPECT_EQ(created->jwk, R"({"crv":"P-256","kty":"EC"})");  // compact, in jsonb's order
    EXPECT_EQ(created->contact, (std::vector<std::string>{"mailto:a@example.org", "mailto:\"quoted\"@example.org"}));
    EXPECT_TRUE(created->terms_agreed);

    // Every form of the id finds the row, and the id comes back lower-case hyphenated.
    std::string upper = created->id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& form : {created->id, "{" + upper + "}", "urn:uuid:" + created->id}) {
        auto found = store->get_account_by_id(form);
        ASSERT_TRUE(found.has_value()) << found.error().to_string();
        ASSERT_TRUE(found->has_value()) << form;
        EXPECT_EQ(**found, *created);
    }
    EXPECT_EQ(store->get_account_by_account_id(thumbprint).value(), *created);
    EXPECT_EQ(store->get_account_by_account_id(unique("nobody")).value(), std::nullopt);
    EXPECT_EQ(store->get_account_by_id("00000000-0000-4000-8000-000000000000").value(), std::nullopt);

    auto deactivated = store->update_account_fields(created->id, std::string("deactivated"), std::nullopt);
    ASSERT_TRUE(deactivated.has_value()) << deactivated.error().to_string();
    EXPECT_EQ(deactivated->status, "deactivated");
    EXPECT_EQ(deactivated->contact, created->contact);
    auto recontacted = store->update_account_fields(created->id, std::nullopt, std::vector<std::string>{});
    ASSERT_TRUE(recontacted.has_value());
    EXPECT_EQ(recontacted->status, "deactivated");
    EXPECT_TRUE(recontacted->contact.empty());

    const std::string new_thumbprint = unique("thumb");
    auto rekeyed = store->update_account_key(created->id, new_thumbprint, R"({"kty":"RSA","n":"AQ","e":"AQAB"})");
    ASSERT_TRUE(rekeyed.has_value()) << rekeyed.error().to_string();
    EXPECT_EQ(rekeyed->account_id, new_thumbprint);
    EXPECT_EQ(store->get_account_by_account_id(thumbprint).value(), std::nullopt);
}

TEST_F(DbStoreTest, AccountFaultsAreTypedAndBadInputNeverReachesTheDatabase) {
    const auto before = rows(*direct, "SELECT COUNT(*) FROM acme_accounts");
    EXPECT_EQ(error_of(store->get_account_by_id("not-a-uuid")).kind(), StoreError::Kind::Other);
    const auto bad_jwk = error_of(store->create_account(unique("t"), "{not json", {}, false));
    EXPECT_EQ(bad_jwk.kind(), StoreError::Kind::Other);
    EXPECT_EQ(bad_jwk.detail().rfind("Invalid JWK JSON: ", 0), 0u) << bad_jwk.detail();
    EXPECT_EQ(error_of(store->update_account_key(new_account().id, unique("t"), "[1,")).kind(), StoreError::Kind::Other);
    EXPECT_EQ(rows(*direct, "SELECT COUNT(*) FROM acme_accounts").at(0), std::to_string(std::stoi(before.at(0)) + 1));

    // A second account with the same key is a constraint violation, reported by the database.
    const auto account = new_account();
    const auto duplicate = error_of(store->create_account(account.account_id, "{}", {}, false));
    EXPECT_EQ(duplicate.kind(), StoreError::Kind::Database);
    EXPECT_NE(duplicate.detail().find("duplicate key"), std::string::npos) << duplicate.detail();
    // Updating an account that does not exist: the statement returns no row.
    EXPECT_EQ(error_of(store->update_account_fields("00000000-0000-4000-8000-000000000001", std::string("valid"),
                                                    std::nullopt)).kind(),
              StoreError::Kind::Database);

    // NULL columns read as an empty contact list, terms not agreed and no key.
    const std::string bare = unique("bare");
    pqxx::nontransaction(*direct).exec("INSERT INTO acme_accounts (account_id, status) VALUES (" + quoted(bare) + ", 'valid')");
    auto read = store->get_account_by_account_id(bare);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_TRUE((*read)->contact.empty());
    EXPECT_FALSE((*read)->terms_agreed);
    EXPECT_EQ((*read)->jwk, std::nullopt);
}

TEST_F(DbStoreTest, OrdersAuthorizationsAndChallenges) {
    const auto account = new_account();
    const std::string order_id = unique("order");
    const UtcTime not_before = UtcTime::from_unix(1'700'000'000);
    auto order = store->create_order(order_id, account.id, "issuing", R"([ {"type": "dns", "value": "a.example"} ])",
                                     not_before, std::nullopt, kExpires);
    ASSERT_TRUE(order.has_value()) << order.error().to_string();
    EXPECT_EQ(order->status, "pending");
    EXPECT_EQ(order->account_id, account.id);
    EXPECT_EQ(order->identifiers, R"([{"type":"dns","value":"a.example"}])");
    EXPECT_EQ(order->not_before, not_before);
    EXPECT_EQ(order->not_after, std::nullopt);
    EXPECT_EQ(order->expires, kExpires);

    auto valid = store->update_order_status(order_id, "valid", std::string("0a1b2c"));
    ASSERT_TRUE(valid.has_value());
    EXPECT_EQ(valid->certificate_serial, "0a1b2c");
    auto again = store->update_order_status(order_id, "invalid", std::nullopt);  // keeps the serial
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, "invalid");
    EXPECT_EQ(again->certificate_serial, "0a1b2c");
    const auto missing = error_of(store->update_order_status("no-such-order", "valid", std::nullopt));
    EXPECT_EQ(missing.kind(), StoreError::Kind::NotFound);
    EXPECT_EQ(missing.to_string(), "Not found: ACME order not found: no-such-order");

    const std::string authz_id = unique("authz");
    const std::string order_row_id = row_id("acme_orders", "order_id", order_id);
    EXPECT_EQ(order->id, order_row_id);
    auto authz = store->insert_authorization(authz_id, order_row_id, "dns", "a.example", kExpires, true);
    ASSERT_TRUE(authz.has_value()) << authz.error().to_string();
    EXPECT_EQ(authz->order_id, order_row_id);
    EXPECT_EQ(authz->id, row_id("acme_authorizations", "authz_id", authz_id));
    EXPECT_EQ(authz->status, "pending");
    EXPECT_TRUE(authz->wildcard);
    EXPECT_EQ(store->update_authorization_status(authz_id, "valid").value().status, "valid");
    EXPECT_EQ(error_of(store->update_authorization_status("nope", "valid")).to_string(),
              "Not found: ACME authorization not found: nope");
    EXPECT_EQ(error_of(store->insert_authorization(unique("a"), "", "dns", "x", kExpires, false)).kind(),
              StoreError::Kind::Other);
    // An authorization of an order that does not exist breaks the foreign key.
    EXPECT_EQ(error_of(store->insert_authorization(unique("a"), "00000000-0000-4000-8000-000000000002", "dns", "x",
                                                   kExpires, false)).kind(),
              StoreError::Kind::Database);

    const std::string challenge_id = unique("chall");
    const std::string authz_row_id = row_id("acme_authorizations", "authz_id", authz_id);
    auto challenge = store->insert_challenge(challenge_id, authz_row_id, "dns-01", "token-123");
    ASSERT_TRUE(challenge.has_value()) << challenge.error().to_string();
    EXPECT_EQ(challenge->authz_id, authz_row_id);
    EXPECT_EQ(challenge->validated_at, std::nullopt);
    EXPECT_EQ(challenge->error, std::nullopt);
    const UtcTime validated = UtcTime::from_unix(1'750'000'000, 500'000);
    EXPECT_EQ(store->update_challenge_status(challenge_id, "valid", validated).value().validated_at, validated);
    auto processing = store->update_challenge_status(challenge_id, "processing", std::nullopt);  // keeps the time
    ASSERT_TRUE(processing.has_value());
    EXPECT_EQ(processing->status, "processing");
    EXPECT_EQ(processing->validated_at, validated);
    EXPECT_EQ(error_of(store->update_challenge_status("nope", "valid", std::nullopt)).to_string(),
              "Not found: ACME challenge not found: nope");

    // An order row without identifiers or account reads as "[]" and "".
    const std::string bare = unique("bare-order");
    pqxx::nontransaction(*direct).exec("INSERT INTO acme_orders (order_id, expires) VALUES (" + quoted(bare) + ", now())");
    auto read = store->update_order_status(bare, "ready", std::nullopt);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->identifiers, "[]");
    EXPECT_EQ(read->account_id, "");
    EXPECT_EQ(error_of(store->create_order(unique("o"), account.id, "c", "[", std::nullopt, std::nullopt, kExpires))
                  .detail().rfind("Invalid identifiers JSON: ", 0),
              0u);
}

// A pre-authorization belongs to no order: its row has none, and its challenges refer to it.
TEST_F(DbStoreTest, APreAuthorizationIsStoredWithoutOrderAndCarriesItsChallenges) {
    const std::string authz_id = unique("preauthz");
    auto authz = store->insert_authorization(authz_id, std::nullopt, "ip", "192.0.2.7", kExpires, false);
    ASSERT_TRUE(authz.has_value()) << authz.error().to_string();
    EXPECT_EQ(authz->order_id, "");
    EXPECT_EQ(rows(*direct, "SELECT order_id FROM acme_authorizations WHERE authz_id = " + quoted(authz_id)),
              std::vector<std::string>{"NULL"});
    const std::string challenge_id = unique("chall");
    auto challenge = store->insert_challenge(challenge_id, authz->id, "http-01", "token-9");
    ASSERT_TRUE(challenge.has_value()) << challenge.error().to_string();
    EXPECT_EQ(challenge->authz_id, authz->id);
}

// Loading the schema into a database that has it already fails nothing and keeps the rows; a
// database made when an authorization's order was required is brought up to date by it. Done in
// a schema of its own, so that the tables the other tests use stay as they are.
TEST_F(DbStoreTest, TheSchemaLoadsAgainIntoADatabaseThatHasIt) {
    const std::string sql = base::testing::read_text(std::filesystem::path(DRELM_SOURCE_DIR) / "db" / "schema.sql");
    ASSERT_FALSE(sql.empty());
    const std::string schema = "reload_" + std::to_string(std::random_device{}());
    pqxx::nontransaction tx(*direct);
    tx.exec("CREATE SCHEMA " + schema);
    tx.exec("SET search_path TO " + schema);
    const auto first = [&](const std::string& query) { return std::string(tx.exec(query).at(0).at(0).c_str()); };
    const auto nullable = [&] {
        return first("SELECT is_nullable FROM information_schema.columns WHERE table_schema = " + quoted(schema) +
                     " AND table_name = 'acme_authorizations' AND column_name = 'order_id'");
    };
    ASSERT_NO_THROW(tx.exec(sql));
    tx.exec("INSERT INTO acme_accounts (account_id, status) VALUES ('kept', 'valid')");
    tx.exec("ALTER TABLE acme_authorizations ALTER COLUMN order_id SET NOT NULL");  // as earlier versions made it
    ASSERT_EQ(nullable(), "NO");
    ASSERT_NO_THROW(tx.exec(sql));
    ASSERT_NO_THROW(tx.exec(sql));
    EXPECT_EQ(nullable(), "YES");
    EXPECT_EQ(first("SELECT string_agg(account_id, ',') FROM acme_accounts"), "kept");
    tx.exec("DROP SCHEMA " + schema + " CASCADE");
    tx.exec("RESET search_path");
}

TEST_F(DbStoreTest, SerialCounterOnlyRisesAndNeedsItsCa) {
    const std::string ca = unique("ca");
    auto saved = store->save_ca_state(CaStateUpdate{.ca_id = ca, .ca_type = "intermediate", .common_name = "Issuing CA",
                                                    .algorithm = "ECDSA-P384", .serial_counter = 10},
                                      std::nullopt);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    ASSERT_TRUE(store->update_serial_counter(ca, 12).has_value());
    ASSERT_TRUE(store->update_serial_counter(ca, 11).has_value());  // a late writer of an older counter
    EXPECT_EQ(store->get_ca_state(ca).value().serial_counter, 12);
    const auto missing = error_of(store->update_serial_counter("no-such-ca", 5));
    EXPECT_EQ(missing.to_string(), "Not found: CA not found: no-such-ca");
    EXPECT_EQ(error_of(store->get_ca_state("no-such-ca")).to_string(), "Not found: CA not found: no-such-ca");
}

// Finalizations running side by side raise the counter together. While the CA's row is locked
// (as a commit waiting for its flush holds it), the callers that pile up are carried by one
// statement with the highest counter instead of queueing on the lock one by one, and none
// returns before a counter at least its own is stored.
TEST_F(DbStoreTest, SerialCounterRaisesThatWaitShareOneStatement) {
    const std::string ca = unique("ca");
    ASSERT_TRUE(store
                    ->save_ca_state(CaStateUpdate{.ca_id = ca, .ca_type = "intermediate", .common_name = "Issuing CA",
                                                  .algorithm = "ECDSA-P256", .serial_counter = 1},
                                    std::nullopt)
                    .has_value());
    // Counts the statements that reach the CA's row.
    pqxx::nontransaction(*direct).exec(
        "CREATE TABLE IF NOT EXISTS counter_raises (ca_id text); "
        "CREATE OR REPLACE FUNCTION count_counter_raise() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN INSERT INTO counter_raises VALUES (NEW.ca_id); RETURN NEW; END$$; "
        "CREATE OR REPLACE TRIGGER count_counter_raise AFTER UPDATE ON ca_state FOR EACH ROW "
        "EXECUTE FUNCTION count_counter_raise()");

    auto holder = TestDatabase::shared().connect();
    auto lock = std::make_unique<pqxx::work>(*holder);
    lock->exec("SELECT 1 FROM ca_state WHERE ca_id = " + quoted(ca) + " FOR UPDATE");
    std::vector<std::thread> callers;
    callers.emplace_back([&] { EXPECT_TRUE(store->update_serial_counter(ca, 2).has_value()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::int64_t counter = 3; counter < 11; ++counter)
        callers.emplace_back([&, counter] { EXPECT_TRUE(store->update_serial_counter(ca, counter).has_value()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock->commit();
    for (auto& caller : callers) caller.join();

    EXPECT_EQ(store->get_ca_state(ca).value().serial_counter, 10);
    const auto raises = std::stoi(rows(*direct, "SELECT count(*) FROM counter_raises WHERE ca_id = " + quoted(ca)).at(0));
    EXPECT_GE(raises, 2);
    EXPECT_LT(raises, 9);

    // Raises of a CA that is not there fail, each with its own error.
    std::vector<std::thread> missing;
    for (int i = 0; i < 4; ++i)
        missing.emplace_back([&, i] {
            EXPECT_EQ(error_of(store->update_serial_counter("no-such-ca", 5 + i)).to_string(),
                      "Not found: CA not found: no-such-ca");
        });
    for (auto& caller : missing) caller.join();
    pqxx::nontransaction(*direct).exec("DROP TRIGGER count_counter_raise ON ca_state");
}

TEST_F(DbStoreTest, CaPrivateKeysAreNeverWrittenOrUsedInTheClear) {
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGb\n-----END PRIVATE KEY-----\n";
    const CaStateUpdate state{.ca_id = unique("ca"), .ca_type = "root", .common_name = "Root CA",
                              .certificate_der = base::Bytes{0x30, 0x82, 0x00, 0x00},
                              .algorithm = "ECDSA-P384", .serial_counter = 1,
                              .not_after = UtcTime::from_unix(2'000'000'000)};

    // Without a key cipher the row is written, the key is not; and no key in the row is used.
    auto plain = store->save_ca_state(state, base::as_bytes(pem));
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    EXPECT_EQ(plain->certificate_der, state.certificate_der);
    EXPECT_FALSE(plain->encrypted_private_key.has_value());
    EXPECT_EQ(error_of(store->open_ca_private_key(*plain)).to_string(), "Not found: No private key stored");

    auto cipher = KeyCipher::from_key(base::Bytes(32, 0x5c));
    ASSERT_TRUE(cipher.has_value());
    auto with_cipher = DbStore::connect(TestDatabase::shared().url(), {}, std::move(*cipher));
    ASSERT_TRUE(with_cipher.has_value());
    const DbStore& sealed_store = **with_cipher;
    auto sealed = sealed_store.save_ca_state(state, base::as_bytes(pem));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
    const auto stored = rows(*direct, "SELECT length(encrypted_private_key), length(key_nonce), "
                                      "position(convert_to('PRIVATE KEY', 'UTF8') in encrypted_private_key) "
                                      "FROM ca_state WHERE ca_id = " + quoted(state.ca_id));
    EXPECT_EQ(stored, std::vector<std::string>{std::to_string(pem.size() + 16) + "|12|0"});

    auto row = sealed_store.get_ca_state(state.ca_id);
    ASSERT_TRUE(row.has_value());
    auto opened = sealed_store.open_ca_private_key(*row);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(base::as_text(opened->view()), pem);
    // The store without the cipher refuses the sealed key rather than hand it out as stored.
    EXPECT_EQ(error_of(store->open_ca_private_key(store->get_ca_state(state.ca_id).value())).kind(),
              StoreError::Kind::InvalidState);
    // Saving again without a key leaves the sealed key in place.
    ASSERT_TRUE(sealed_store.save_ca_state(state, std::nullopt).has_value());
    EXPECT_TRUE(sealed_store.open_ca_private_key(sealed_store.get_ca_state(state.ca_id).value()).has_value());

    // Rows the store did not write: a plaintext key, a short nonce, a damaged key.
    struct Case {
        const char* what;
        const char* update;
        StoreError expected;
    };
    const Case cases[] = {
        {"plaintext key without a nonce", "encrypted_private_key = convert_to('-----BEGIN PRIVATE KEY-----', 'UTF8'), key_nonce = NULL",
         StoreError::invalid_state("Missing key nonce")},
        {"16-byte nonce", "key_nonce = decode(repeat('00', 16), 'hex')", StoreError::invalid_state("Invalid nonce length")},
        // Every bit of the first byte flipped: writing a fixed byte would change nothing when the
        // ciphertext already began with it.
        {"changed ciphertext",
         "encrypted_private_key = set_byte(encrypted_private_key, 0, get_byte(encrypted_private_key, 0) # 255)",
         StoreError::decryption(std::string(common::kCipherFailureText))},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sealed_store.save_ca_state(state, base::as_bytes(pem)).has_value());
        pqxx::nontransaction(*direct).exec(std::string("UPDATE ca_state SET ") + c.update + " WHERE ca_id = " + quoted(state.ca_id));
        auto damaged = sealed_store.get_ca_state(state.ca_id);
        ASSERT_TRUE(damaged.has_value()) << c.what << ": " << damaged.error().to_string();  // reading the row is fine
        EXPECT_EQ(error_of(sealed_store.open_ca_private_key(*damaged)), c.expected) << c.what;
        EXPECT_EQ(error_of(store->open_ca_private_key(*damaged)).kind(), StoreError::Kind::InvalidState) << c.what;
    }
}

TEST_F(DbStoreTest, CertificatesAndRevocations) {
    const std::string serial = unique("serial");
    const base::Bytes der = {0x30, 0x03, 0x02, 0x01, 0x00};
    const UtcTime from = UtcTime::from_unix(1'700'000'000), until = UtcTime::from_unix(1'707'776'000);
    auto cert = store->insert_certificate(serial, "a.example", "CN=a.example", "issuing", der, "ECDSA-P256",
                                          "server", from, until);
    ASSERT_TRUE(cert.has_value()) << cert.error().to_string();
    EXPECT_EQ(cert->certificate_der, der);
    EXPECT_EQ(cert->not_after, until);
    EXPECT_EQ(issued_certificate_audit_details(*cert).dump(),
              R"({"subject_cn":"a.example","issuer_id":"issuing","profile":"server"})");
    EXPECT_EQ(error_of(store->insert_certificate(serial, "b", "CN=b", "issuing", der, "x", "server", from, until)).kind(),
              StoreError::Kind::Database);

    const UtcTime invalid_since = UtcTime::from_unix(1'705'000'000);
    auto revoked = store->revoke_certificate(serial, RevocationReason::RemoveFromCrl, "admin", invalid_since,
                                             std::string("hold lifted"));
    ASSERT_TRUE(revoked.has_value()) << revoked.error().to_string();
    EXPECT_EQ(revoked->reason, "removeFromCRL");
    EXPECT_EQ(revoked->revoked_by, "admin");
    EXPECT_EQ(revoked->invalidity_date, invalid_since);
    EXPECT_EQ(revoked->issuer_id, "issuing");
    EXPECT_EQ(rows(*direct, "SELECT revoked FROM certificates WHERE serial = " + quoted(serial)), std::vector<std::string>{"t"});
    EXPECT_EQ(rows(*direct, "SELECT event_type, ca_id, reason, reason_code, actor FROM revocation_events "
                            "WHERE certificate_serial = " + quoted(serial)),
              std::vector<std::string>{"CertificateRevoked|issuing|removeFromCRL|8|admin"});

    // A serial this database never recorded: revoked without issuer and without an event.
    const std::string unknown = unique("unknown");
    auto foreign = store->revoke_certificate(unknown, RevocationReason::KeyCompromise, "acme", std::nullopt, std::nullopt);
    ASSERT_TRUE(foreign.has_value()) << foreign.error().to_string();
    EXPECT_EQ(foreign->issuer_id, std::nullopt);
    EXPECT_EQ(foreign->comment, std::nullopt);
    EXPECT_EQ(rows(*direct, "SELECT COUNT(*) FROM revocation_events WHERE certificate_serial = " + quoted(unknown)),
              std::vector<std::string>{"0"});

    // A failing revocation takes nothing with it: the certificate stays unrevoked, no event is written.
    const std::string second = unique("serial");
    ASSERT_TRUE(store->insert_certificate(second, "c", "CN=c", "issuing", der, "x", "server", from, until).has_value());
    pqxx::nontransaction(*direct).exec("INSERT INTO revocations (serial, reason, revoked_by) VALUES (" + quoted(second) +
                                       ", 'unspecified', 'someone')");
    EXPECT_EQ(error_of(store->revoke_certificate(second, RevocationReason::Superseded, "acme", std::nullopt, std::nullopt)).kind(),
              StoreError::Kind::Database);
    EXPECT_EQ(rows(*direct, "SELECT revoked FROM certificates WHERE serial = " + quoted(second)), std::vector<std::string>{"f"});
    EXPECT_EQ(rows(*direct, "SELECT COUNT(*) FROM revocation_events WHERE certificate_serial = " + quoted(second)),
              std::vector<std::string>{"0"});
}

TEST_F(DbStoreTest, AuditEntries) {
    const std::string actor = unique("actor");
    ASSERT_TRUE(store->insert_audit_log(AuditAction::Kind::CertificateRevoked, actor, AuditTargetType::certificate("0a"),
                                        revoked_certificate_audit_details(RevocationReason::KeyCompromise, std::string("lost")))
                    .has_value());
    ASSERT_TRUE(store->insert_audit_log(AuditAction::custom("backup restored"), actor, AuditTargetType::system(), std::nullopt)
                    .has_value());
    EXPECT_EQ(rows(*direct, "SELECT action, target_type, target_id, details::text FROM audit_log WHERE actor = " +
                                quoted(actor) + " ORDER BY id"),
              (std::vector<std::string>{R"(certificate_revoked|certificate|0a|{"reason": "keyCompromise", "comment": "lost"})",
                                        "backup restored|system|NULL|NULL"}));
}

TEST_F(DbStoreTest, ColumnsAreDecodedByTypeAndTimesSurviveTheRoundTrip) {
    pqxx::nontransaction tx(*direct);
    const auto row = tx.exec("SELECT 1::int4 AS serial_counter, NULL::text AS status, 'x'::varchar AS token, "
                             "'{\"b\":1, \"a\":[true]}'::json AS details")[0];
    EXPECT_THROW(pg::bigint(row, "serial_counter"), pg::DecodeError);  // an int4 is not a bigint
    EXPECT_THROW(pg::text(row, "status"), pg::DecodeError);            // NULL where a value is needed
    EXPECT_THROW(pg::text(row, "missing"), pg::DecodeError);
    EXPECT_EQ(pg::text(row, "token"), "x");
    EXPECT_EQ(pg::optional_json(row, "details")->dump(), R"({"b":1,"a":[true]})");

    // The row decoders callers use on rows of their own: a NULL or a mistyped column is a
    // database error that names the column, and a well-formed row decodes with its NULLs absent.
    const std::string account_columns = "'3F2504E0-4F89-11D3-9A0C-0305E82C3301'::uuid AS id, 'thumb' AS account_id, "
                                        "NULL::jsonb AS jwk, NULL::text[] AS contact, ";
    const struct {
        std::string status_column;
        std::optional<std::string> fault;  // part of the error message, or nothing for a good row
    } account_cases[] = {
        {"'valid'::text AS status", std::nullopt},
        {"NULL::text AS status", "\"status\""},
        {"1::int4 AS status", "\"status\""},
    };
    for (const auto& c : account_cases) {
        const auto r = tx.exec("SELECT " + account_columns + c.status_column +
                               ", NULL::boolean AS terms_agreed, now() AS created_at")[0];
        auto decoded = AccountRow::from_row(r);
        if (!c.fault) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(decoded->id.to_string(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
            EXPECT_EQ(decoded->contact, std::nullopt);
            EXPECT_EQ(decoded->terms_agreed, std::nullopt);
            continue;
        }
        const auto error = error_of(decoded);
        EXPECT_EQ(error.kind(), StoreError::Kind::Database) << c.status_column;
        EXPECT_NE(error.detail().find(*c.fault), std::string::npos) << error.detail();
    }
    const auto authz = tx.exec("SELECT gen_random_uuid() AS id, 'a' AS authz_id, 'not a uuid'::text AS order_id")[0];
    EXPECT_EQ(error_of(AuthorizationRow::from_row(authz)).kind(), StoreError::Kind::Database);

    for (const UtcTime time : {UtcTime::from_unix(0), UtcTime::from_unix(-86'400 * 365, 1'000), kExpires,
                               UtcTime::from_unix(253'402'300'799, 999'999'000) /* 9999-12-31T23:59:59.999999Z */}) {
        const auto echoed = tx.exec_params("SELECT $1::timestamptz AS t", pg::time_parameter(time))[0];
        EXPECT_EQ(pg::time(echoed, "t"), time) << base::format_rfc3339(time);
    }
}

TEST(DbStorePool, RecoversFromTerminatedConnections) {
    // Connections with an application name of their own, so the test can find and end them.
    const std::string name = unique("victim");
    auto store = DbStore::connect(TestDatabase::shared().url_with({{"application_name", name}}),
                                  PoolOptions{.max_connections = 2});
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->get_account_by_account_id("x").has_value());
    ASSERT_EQ((*store)->pool().size(), 1u);

    auto admin = TestDatabase::shared().connect();
    const auto ended = rows(*admin, "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = " + quoted(name));
    ASSERT_EQ(ended, std::vector<std::string>{"t"});

    // The idle connection is found dead before it is lent; the operation runs on a new one.
    for (int i = 0; i < 3; ++i) {
        auto read = (*store)->get_account_by_account_id("x");
        EXPECT_TRUE(read.has_value()) << read.error().to_string();
    }
    EXPECT_EQ((*store)->pool().size(), 1u);

    // A connection that dies while a statement runs on it: that operation fails, the connection
    // is dropped, and the next operation gets a new one. The statement is held up by a lock so
    // that it is surely running when its backend is ended.
    pqxx::work locker(*admin);
    locker.exec("LOCK TABLE acme_accounts IN ACCESS EXCLUSIVE MODE");
    std::optional<StoreError> failure;
    std::thread reader([&] {
        auto read = (*store)->get_account_by_account_id("x");
        if (!read) failure = read.error();
    });
    auto killer = TestDatabase::shared().connect();
    std::vector<std::string> killed;
    for (int i = 0; i < 500 && killed.empty(); ++i) {
        killed = rows(*killer, "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = " +
                                   quoted(name) + " AND wait_event_type = 'Lock'");
        if (killed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    locker.commit();
    ASSERT_EQ(killed, std::vector<std::string>{"t"});
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), StoreError::Kind::Database);
    auto after = (*store)->get_account_by_account_id("x");
    EXPECT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_EQ((*store)->pool().size(), 1u);
}

TEST(DbStorePool, UnreachableServersAndExhaustedPoolsAreDatabaseErrors) {
    // Creating the pool opens nothing: an unreachable server shows up in the first operation.
    auto store = DbStore::connect("postgresql://nobody@127.0.0.1:1/none", PoolOptions{.acquire_timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(store.has_value());
    const auto refused = error_of((*store)->get_account_by_account_id("x"));
    EXPECT_EQ(refused.kind(), StoreError::Kind::Database);
    EXPECT_EQ((*store)->pool().size(), 0u);

    const auto bad_url = DbStore::connect("postgresql://user:s3cret@host/db?no_such_keyword=1");
    ASSERT_FALSE(bad_url.has_value());
    EXPECT_EQ(bad_url.error().to_string().find("s3cret"), std::string::npos) << bad_url.error().to_string();

    auto busy = DbStore::connect(TestDatabase::shared().url(),
                                 PoolOptions{.max_connections = 1, .acquire_timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(busy.has_value());
    auto held = (*busy)->pool().acquire();
    ASSERT_TRUE(held.has_value());
    const auto timed_out = error_of((*busy)->get_account_by_account_id("x"));
    EXPECT_EQ(timed_out.to_string(), "Database error: pool timed out while waiting for an open connection");
}

TEST(DbStorePool, ConcurrentCallersShareTheConnections) {
    auto store = DbStore::connect(TestDatabase::shared().url(), PoolOptions{.max_connections = 3});
    ASSERT_TRUE(store.has_value());
    const std::string issuer = unique("issuer");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto row = (*store)->insert_certificate(issuer + "-" + std::to_string(t) + "-" + std::to_string(i), "cn",
                                                        "CN=cn", issuer, base::Bytes{1}, "x", "server", kExpires, kExpires);
                if (!row) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE((*store)->pool().size(), 3u);
    auto direct = TestDatabase::shared().connect();
    EXPECT_EQ(rows(*direct, "SELECT COUNT(*) FROM certificates WHERE issuer_id = " + quoted(issuer)),
              std::vector<std::string>{"200"});
}

}  // namespace
}  // namespace drelm::db
