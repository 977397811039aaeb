/*
 * Keeps ACME accounts, orders, authorizations and challenges, CA state, certificates, revocations
 * and the audit log in PostgreSQL. Methods first turn their arguments into parameter text, so a
 * malformed UUID or JSON value is refused before a connection is borrowed; with_connection then
 * lends one to the method's body, which decodes the returned row into the result. Expected
 * outcomes such as a missing order come back as values from the body, while client failures are
 * thrown and become Database errors. Statements run one by one in autocommit, except in
 * revoke_certificate, which groups its own in a transaction.
 */
#include "db/db_store.hpp"

#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "common/aes_gcm.hpp"
#include "db/pg_values.hpp"

namespace drelm::db {

namespace {

constexpr std::string_view kLogTarget = "drelm_acme::db::store";

// ---- statements ----

constexpr const char* kGetAccountById =
    "SELECT id, account_id, jwk, contact, status, terms_agreed, created_at FROM acme_accounts WHERE id = $1";
constexpr const char* kGetAccountByAccountId =
    "SELECT id, account_id, jwk, contact, status, terms_agreed, created_at FROM acme_accounts WHERE account_id = $1";
// The columns not listed, id and created_at among them, are filled by the table and read back
// through RETURNING.
constexpr const char* kCreateAccount =
    "INSERT INTO acme_accounts (account_id, jwk, contact, status, terms_agreed) VALUES ($1, $2, $3, 'valid', $4) "
    "RETURNING id, account_id, jwk, contact, status, terms_agreed, created_at";
// A NULL parameter keeps the stored value. An empty contact list is not NULL, so it replaces the
// stored contacts.
constexpr const char* kUpdateAccountFields =
    "UPDATE acme_accounts SET status = COALESCE($2, status), contact = COALESCE($3, contact) WHERE id = $1 "
    "RETURNING id, account_id, jwk, contact, status, terms_agreed, created_at";
// Key and account_id change in one statement, so no reader sees the new key under the old
// account_id.
constexpr const char* kUpdateAccountKey =
    "UPDATE acme_accounts SET account_id = $2, jwk = $3 WHERE id = $1 "
    "RETURNING id, account_id, jwk, contact, status, terms_agreed, created_at";

constexpr const char* kCreateOrder =
    "INSERT INTO acme_orders (order_id, account_id, ca_id, identifiers, not_before, not_after, expires) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) "
    "RETURNING id, order_id, account_id, ca_id, status, identifiers, not_before, not_after, expires, "
    "certificate_serial, finalize_url, certificate_url, error, created_at";
// A status change without a serial passes NULL for $3 and leaves an earlier certificate_serial in
// place.
constexpr const char* kUpdateOrderStatus =
    "UPDATE acme_orders SET status = $2, certificate_serial = COALESCE($3, certificate_serial) WHERE order_id = $1 "
    "RETURNING id, order_id, account_id, ca_id, status, identifiers, not_before, not_after, expires, "
    "certificate_serial, finalize_url, certificate_url, error, created_at";

constexpr const char* kInsertAuthorization =
    "INSERT INTO acme_authorizations (authz_id, order_id, identifier_type, identifier_value, expires, wildcard) "
    "VALUES ($1, $2, $3, $4, $5, $6) "
    "RETURNING id, authz_id, order_id, identifier_type, identifier_value, status, expires, wildcard, created_at";
constexpr const char* kUpdateAuthorizationStatus =
    "UPDATE acme_authorizations SET status = $2 WHERE authz_id = $1 "
    "RETURNING id, authz_id, order_id, identifier_type, identifier_value, status, expires, wildcard, created_at";

constexpr const char* kInsertChallenge =
    "INSERT INTO acme_challenges (challenge_id, authz_id, type, token) VALUES ($1, $2, $3, $4) "
    "RETURNING id, challenge_id, authz_id, type, status, token, validated_at, error, created_at";
// An earlier validated_at survives later status changes that pass no time.
constexpr const char* kUpdateChallengeStatus =
    "UPDATE acme_challenges SET status = $2, validated_at = COALESCE($3, validated_at) WHERE challenge_id = $1 "
    "RETURNING id, challenge_id, authz_id, type, status, token, validated_at, error, created_at";

constexpr const char* kGetCaState = "SELECT * FROM ca_state WHERE ca_id = $1";
// Inserts the CA or overwrites the row with the same ca_id. serial_counter is the exception:
// GREATEST keeps the higher number, so saving 100 over a stored 120 leaves 120 and the counter
// cannot go back.
constexpr const char* kSaveCaStateWithKey =
    "INSERT INTO ca_state (ca_id, ca_type, common_name, certificate_der, algorithm, serial_counter, parent_ca_id, "
    "not_before, not_after, cdp_base_url, aia_base_url, ocsp_url, encrypted_private_key, key_nonce) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
    "ON CONFLICT (ca_id) DO UPDATE SET ca_type = EXCLUDED.ca_type, common_name = EXCLUDED.common_name, "
    "certificate_der = EXCLUDED.certificate_der, algorithm = EXCLUDED.algorithm, "
    "serial_counter = GREATEST(ca_state.serial_counter, EXCLUDED.serial_counter), "
    "parent_ca_id = EXCLUDED.parent_ca_id, not_before = EXCLUDED.not_before, not_after = EXCLUDED.not_after, "
    "cdp_base_url = EXCLUDED.cdp_base_url, aia_base_url = EXCLUDED.aia_base_url, ocsp_url = EXCLUDED.ocsp_url, "
    "encrypted_private_key = EXCLUDED.encrypted_private_key, key_nonce = EXCLUDED.key_nonce "
    "RETURNING *";
// Does not name the key columns, so on conflict a key sealed by an earlier save stays in the row.
constexpr const char* kSaveCaStateWithoutKey =
    "INSERT INTO ca_state (ca_id, ca_type, common_name, certificate_der, algorithm, serial_counter, parent_ca_id, "
    "not_before, not_after, cdp_base_url, aia_base_url, ocsp_url) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
    "ON CONFLICT (ca_id) DO UPDATE SET ca_type = EXCLUDED.ca_type, common_name = EXCLUDED.common_name, "
    "certificate_der = EXCLUDED.certificate_der, algorithm = EXCLUDED.algorithm, "
    "serial_counter = GREATEST(ca_state.serial_counter, EXCLUDED.serial_counter), "
    "parent_ca_id = EXCLUDED.parent_ca_id, not_before = EXCLUDED.not_before, not_after = EXCLUDED.not_after, "
    "cdp_base_url = EXCLUDED.cdp_base_url, aia_base_url = EXCLUDED.aia_base_url, ocsp_url = EXCLUDED.ocsp_url "
    "RETURNING *";
// The counter moves upward or stays, so updates that arrive out of order, 121 before 120, end at
// 121.
constexpr const char* kUpdateSerialCounter =
    "UPDATE ca_state SET serial_counter = GREATEST(serial_counter, $2) WHERE ca_id = $1";

constexpr const char* kInsertCertificate =
    "INSERT INTO certificates ( serial, subject_cn, subject_dn, issuer_id, certificate_der, algorithm, profile, "
    "not_before, not_after ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING *";

constexpr const char* kSelectCertificateIssuer = "SELECT issuer_id FROM certificates WHERE serial = $1";
constexpr const char* kMarkCertificateRevoked = "UPDATE certificates SET revoked = true WHERE serial = $1";
constexpr const char* kInsertRevocation =
    "INSERT INTO revocations (serial, reason, revoked_by, invalidity_date, comment, issuer_id) "
    "VALUES ($1, $2, $3, $4, $5, $6) RETURNING *";
// NOW() is the start time of the transaction. The parameter order differs from kInsertRevocation:
// the issuer comes first, as ca_id.
constexpr const char* kInsertRevocationEvent =
    "INSERT INTO revocation_events (event_type, ca_id, certificate_serial, reason, reason_code, revoked_at, actor) "
    "VALUES ('CertificateRevoked', $1, $2, $3, $4, NOW(), $5)";

constexpr const char* kInsertAuditLog =
    "INSERT INTO audit_log (action, actor, target_type, target_id, details) VALUES ($1, $2, $3, $4, $5)";

// ---- rows ----

// Decodes inside a statement's body, where a failure travels as the client's exception.
template <typename Row>
Row decode(const pqxx::row& r) {
    // from_row reports failure as a value; throwing it instead leaves the statement's body at
    // once.
    auto row = Row::from_row(r);
    if (!row) throw pg::DecodeError(row.error().detail());
    return std::move(row).value();
}

// ---- parameters ----

// A NULL parameter for an absent value.
const char* nullable(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

// The caller must keep the returned optional alive until the statement has run, because nullable()
// hands the client a pointer into its string.
std::optional<std::string> time_or_null(const std::optional<UtcTime>& time) {
    if (!time) return std::nullopt;
    return pg::time_parameter(*time);
}

std::optional<std::string> array_or_null(const std::optional<std::vector<std::string>>& items) {
    if (!items) return std::nullopt;
    return pg::text_array_parameter(*items);
}

// bytea in its hexadecimal text form.
std::string bytea_parameter(base::ByteView bytes) { return "\\x" + base::hex_encode(bytes); }

std::optional<std::string> bytea_or_null(const std::optional<base::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return bytea_parameter(*bytes);
}

// Parses the text and sends the parsed value written out again, not the caller's spelling. A
// malformed id gives an error here instead of a failed cast on the server.
base::Result<std::string, StoreError> uuid_parameter(std::string_view text) {
    auto parsed = base::Uuid::parse(text);
    if (!parsed) return base::Err(StoreError::other(parsed.error()));
    return parsed->to_string();
}

// JSON text from a caller, checked and sent compact (the column reads it as jsonb).
base::Result<std::string, StoreError> json_parameter(std::string_view text, std::string_view what) {
    try {
        return JsonValue::parse(text).dump();
    } catch (const std::exception& e) {
        return base::Err(StoreError::other(std::string(what) + e.what()));
    }
}

// ---- running statements ----

// Runs `body` on a connection from the pool and turns every client failure into `Database`.
// A connection that broke is not lent again.
template <typename Body>
auto with_connection(ConnectionPool& pool, Body body) -> decltype(body(std::declval<pqxx::connection&>())) {
    // The lease outlives the body, so a transaction opened inside it is finished or rolled back
    // before the connection returns to the pool. A pool error is passed on unchanged.
    auto lease = pool.acquire();
    if (!lease) return base::Err(std::move(lease).error());
    try {
        return body(lease->connection());
    } catch (const pqxx::broken_connection& e) {
        lease->discard();
        return base::Err(StoreError::database(pg::client_message(e)));
    } catch (const pqxx::in_doubt_error& e) {
        // The connection was lost during commit, so it is unknown whether the transaction took
        // effect. The caller gets a Database error even though the writes may be there.
        lease->discard();
        return base::Err(StoreError::database(pg::client_message(e)));
    } catch (const std::exception& e) {
        // A failed statement, such as a violated constraint, leaves the session usable, so the
        // connection goes back to the pool unless it has closed.
        if (!lease->connection().is_open()) lease->discard();
        return base::Err(StoreError::database(pg::client_message(e)));
    }
}

// nontransaction sends the statement without BEGIN, so it takes effect by itself and needs no
// commit. The result holds its own data and stays valid after tx is gone.
template <typename... Args>
pqxx::result exec(pqxx::connection& connection, const char* sql, Args&&... args) {
    pqxx::nontransaction tx(connection);
    return tx.exec_params(sql, std::forward<Args>(args)...);
}

// Guards result[0], which must not be read from an empty result. An unknown id in
// update_account_fields or update_account_key ends here as an exception, while the order,
// authorization and challenge updates test for an empty result themselves and return not_found.
pqxx::row one_row(const pqxx::result& result) {
    if (result.empty()) throw pg::DecodeError("no rows returned by a query that expected to return at least one row");
    return result[0];
}

std::string str(std::string_view text) { return std::string(text); }

}  // namespace

DbStore::Result<std::shared_ptr<DbStore>> DbStore::connect(std::string_view url, PoolOptions options,
                                                           std::optional<KeyCipher> key_cipher) {
    // create checks the URL without contacting the server, so success here does not mean the
    // database can be reached. Without a key_cipher the store still works, but can neither seal
    // nor open CA private keys.
    auto pool = DRELM_TRY(ConnectionPool::create(url, options));
    return std::make_shared<DbStore>(std::move(pool), std::move(key_cipher));
}

// ---- accounts ----

DbStore::Result<std::optional<StoredAccount>> DbStore::get_account_by_id(std::string_view id) const {
    // Needs the UUID of the row, unlike get_account_by_account_id, which sends its argument as
    // plain text.
    const std::string uuid = DRELM_TRY(uuid_parameter(id));
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<std::optional<StoredAccount>> {
        const auto result = exec(c, kGetAccountById, uuid);
        // An unknown account is an empty optional, not an error, so callers can tell it from a
        // failed query.
        if (result.empty()) return std::optional<StoredAccount>{};
        return std::optional<StoredAccount>(account_from_row(decode<AccountRow>(result[0])));
    });
}

DbStore::Result<std::optional<StoredAccount>> DbStore::get_account_by_account_id(std::string_view account_id) const {
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<std::optional<StoredAccount>> {
        const auto result = exec(c, kGetAccountByAccountId, str(account_id));
        if (result.empty()) return std::optional<StoredAccount>{};
        return std::optional<StoredAccount>(account_from_row(decode<AccountRow>(result[0])));
    });
}

// The status is set to valid by the statement itself, and the returned account is built from the
// row the database stored, not from the arguments.
DbStore::Result<StoredAccount> DbStore::create_account(std::string_view account_id, std::string_view jwk,
                                                       const std::vector<std::string>& contact,
                                                       bool terms_agreed) const {
    const std::string jwk_json = DRELM_TRY(json_parameter(jwk, "Invalid JWK JSON: "));
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<StoredAccount> {
        const auto result = exec(c, kCreateAccount, str(account_id), jwk_json, pg::text_array_parameter(contact),
                                 terms_agreed);
        return account_from_row(decode<AccountRow>(one_row(result)));
    });
}

DbStore::Result<StoredAccount> DbStore::update_account_fields(
    std::string_view id, const std::optional<std::string>& status,
    const std::optional<std::vector<std::string>>& contact) const {
    const std::string uuid = DRELM_TRY(uuid_parameter(id));
    const auto contact_text = array_or_null(contact);
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<StoredAccount> {
        // With both values absent the update writes the columns back unchanged and still returns
        // the account.
        const auto result = exec(c, kUpdateAccountFields, uuid, nullable(status), nullable(contact_text));
        return account_from_row(decode<AccountRow>(one_row(result)));
    });
}

DbStore::Result<StoredAccount> DbStore::update_account_key(std::string_view id, std::string_view account_id,
                                                           std::string_view jwk) const {
    const std::string uuid = DRELM_TRY(uuid_parameter(id));
    const std::string jwk_json = DRELM_TRY(json_parameter(jwk, "Invalid JWK JSON: "));
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<StoredAccount> {
        const auto result = exec(c, kUpdateAccountKey, uuid, str(account_id), jwk_json);
        return account_from_row(decode<AccountRow>(one_row(result)));
    });
}

// ---- orders, authorizations, challenges ----

DbStore::Result<StoredOrder> DbStore::create_order(std::string_view order_id, std::string_view account_id,
                                                   std::string_view ca_id, std::string_view identifiers,
                                                   const std::optional<UtcTime>& not_before,
                                                   const std::optional<UtcTime>& not_after, UtcTime expires) const {
    // account_id has to be a UUID here, although the parameter of the same name in create_account
    // is sent as plain text.
    const std::string account_uuid = DRELM_TRY(uuid_parameter(account_id));
    const std::string identifiers_json = DRELM_TRY(json_parameter(identifiers, "Invalid identifiers JSON: "));
    const auto from = time_or_null(not_before), until = time_or_null(not_after);
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<StoredOrder> {
        const auto result = exec(c, kCreateOrder, str(order_id), account_uuid, str(ca_id), identifiers_json,
                                 nullable(from), nullable(until), pg::time_parameter(expires));
        return order_from_row(decode<OrderRow>(one_row(result)));
    });
}

DbStore::Result<StoredOrder> DbStore::update_order_status(std::string_view order_id, std::string_view status,
                                                          const std::optional<std::string>& certificate_serial) const {
    // status is written as given, without comparing it with the current one, so the caller decides
    // which transitions are allowed.
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<StoredOrder> {
        const auto result = exec(c, kUpdateOrderStatus, str(order_id), str(status), nullable(certificate_serial));
        // RETURNING gives no row when order_id matches nothing, which makes an empty result the
        // sign of a missing order.
        if (result.empty()) return base::Err(StoreError::not_found("ACME order not found: " + str(order_id)));
        return order_from_row(decode<OrderRow>(result[0]));
    });
}

DbStore::Result<StoredAuthorization> DbStore::insert_authorization(std::string_view authz_id,
                                                                   std::optional<std::string_view> order_row_id,
                                                                   std::string_view identifier_type,
                                                                   std::string_view identifier_value,
                                                                   UtcTime expires, bool wildcard) const {
    std::optional<std::string> order_uuid;
    if (order_row_id) order_uuid = DRELM_TRY(uuid_parameter(*order_row_id));
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<StoredAuthorization> {
        const auto result = exec(c, kInsertAuthorization, str(authz_id), nullable(order_uuid), str(identifier_type),
                                 str(identifier_value), pg::time_parameter(expires), wildcard);
        return authorization_from_row(decode<AuthorizationRow>(one_row(result)));
    });
}

DbStore::Result<StoredAuthorization> DbStore::update_authorization_status(std::string_view authz_id,
                                                                          std::string_view status) const {
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<StoredAuthorization> {
        const auto result = exec(c, kUpdateAuthorizationStatus, str(authz_id), str(status));
        if (result.empty()) return base::Err(StoreError::not_found("ACME authorization not found: " + str(authz_id)));
        return authorization_from_row(decode<AuthorizationRow>(result[0]));
    });
}

DbStore::Result<StoredChallenge> DbStore::insert_challenge(std::string_view challenge_id, std::string_view authz_id,
                                                           std::string_view type, std::string_view token) const {
    // This has to be a UUID, although the authz_id that update_authorization_status matches is
    // sent as plain text.
    const std::string authz_uuid = DRELM_TRY(uuid_parameter(authz_id));
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<StoredChallenge> {
        const auto result = exec(c, kInsertChallenge, str(challenge_id), authz_uuid, str(type), str(token));
        return challenge_from_row(decode<ChallengeRow>(one_row(result)));
    });
}

DbStore::Result<StoredChallenge> DbStore::update_challenge_status(std::string_view challenge_id,
                                                                  std::string_view status,
                                                                  const std::optional<UtcTime>& validated_at) const {
    const auto validated = time_or_null(validated_at);
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<StoredChallenge> {
        const auto result = exec(c, kUpdateChallengeStatus, str(challenge_id), str(status), nullable(validated));
        if (result.empty()) return base::Err(StoreError::not_found("ACME challenge not found: " + str(challenge_id)));
        return challenge_from_row(decode<ChallengeRow>(result[0]));
    });
}

// ---- CA state ----

DbStore::Result<CaStateRow> DbStore::get_ca_state(std::string_view ca_id) const {
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<CaStateRow> {
        const auto result = exec(c, kGetCaState, str(ca_id));
        // Unlike in the account lookups, a missing row is an error, so a successful result has a
        // CA to use.
        if (result.empty()) return base::Err(StoreError::not_found("CA not found: " + str(ca_id)));
        return decode<CaStateRow>(result[0]);
    });
}

// Saves the CA under its ca_id and returns the stored row, whose serial_counter may be higher than
// the one in state. The private key goes one of three ways: sealed and written when there is a
// cipher, skipped with a warning when there is none, or left out when the caller passes no key.
DbStore::Result<CaStateRow> DbStore::save_ca_state(const CaStateUpdate& state,
                                                   std::optional<base::ByteView> private_key) const {
    std::optional<SealedKey> sealed;
    if (private_key && key_cipher_) {
        // Sealing happens before a connection is borrowed; if it fails, nothing is saved, not even
        // the other fields.
        sealed = DRELM_TRY(aead_encrypt(*key_cipher_, *private_key));
    } else if (private_key) {
        base::log::warn(kLogTarget, "CA private key not written to the database: no key cipher configured",
                        {{"ca_id", state.ca_id}});
    }
    const auto der = bytea_or_null(state.certificate_der);
    const auto from = time_or_null(state.not_before), until = time_or_null(state.not_after);
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<CaStateRow> {
        pqxx::result result;
        // sealed, not private_key, picks the statement, so a key that was skipped for want of a
        // cipher does not disturb the key columns.
        if (sealed) {
            // The arguments bind by position, $1 to $14, and must keep the order of the column
            // list. Ciphertext and nonce come last and are written together, because the
            // ciphertext cannot be opened without its nonce.
            result = exec(c, kSaveCaStateWithKey, state.ca_id, state.ca_type, state.common_name, nullable(der),
                          state.algorithm, static_cast<long long>(state.serial_counter), nullable(state.parent_ca_id),
                          nullable(from), nullable(until), nullable(state.cdp_base_url),
                          nullable(state.aia_base_url), nullable(state.ocsp_url), bytea_parameter(sealed->ciphertext),
                          bytea_parameter(sealed->nonce));
        } else {
            result = exec(c, kSaveCaStateWithoutKey, state.ca_id, state.ca_type, state.common_name, nullable(der),
                          state.algorithm, static_cast<long long>(state.serial_counter), nullable(state.parent_ca_id),
                          nullable(from), nullable(until), nullable(state.cdp_base_url),
                          nullable(state.aia_base_url), nullable(state.ocsp_url));
        }
        return decode<CaStateRow>(one_row(result));
    });
}

// No stored key gives not_found, while a key without a cipher, without a nonce or with a nonce of
// the wrong length gives invalid_state. Decryption is tried after these checks have passed, so a
// damaged nonce column is reported as such, and the plain key is returned as SecretBytes.
DbStore::Result<base::SecretBytes> DbStore::open_ca_private_key(const CaStateRow& row) const {
    if (!row.encrypted_private_key) return base::Err(StoreError::not_found("No private key stored"));
    if (!key_cipher_) {
        return base::Err(StoreError::invalid_state(
            "a CA private key in the database is only used sealed under a key cipher, and none is configured"));
    }
    if (!row.key_nonce) return base::Err(StoreError::invalid_state("Missing key nonce"));
    if (row.key_nonce->size() != common::kAesGcmNonceSize)
        return base::Err(StoreError::invalid_state("Invalid nonce length"));
    return aead_decrypt(*key_cipher_, row.encrypted_private_key->view(), *row.key_nonce);
}

DbStore::Result<void> DbStore::update_serial_counter(std::string_view ca_id, std::int64_t serial_counter) const {
    // raise does one update with the id and counter passed to it, not with this call's arguments,
    // which leaves counter_writes_ to choose what it runs with. It captures this, so it must not
    // outlive the store.
    const auto raise = [this](const std::string& id, std::int64_t counter) -> Result<void> {
        return with_connection(*pool_, [&](pqxx::connection& c) -> Result<void> {
            const auto result = exec(c, kUpdateSerialCounter, id, static_cast<long long>(counter));
            // The statement returns no rows, so the affected count tells whether the CA exists. A
            // counter lower than the stored one still counts as one row and succeeds: 100 against
            // 120 leaves 120.
            if (result.affected_rows() == 0) return base::Err(StoreError::not_found("CA not found: " + id));
            return {};
        });
    };
    return counter_writes_->write(str(ca_id), serial_counter, raise);
}

// ---- certificates, revocations, audit ----

DbStore::Result<CertificateRow> DbStore::insert_certificate(std::string_view serial, std::string_view subject_cn,
                                                            std::string_view subject_dn, std::string_view issuer_id,
                                                            base::ByteView certificate_der, std::string_view algorithm,
                                                            std::string_view profile, UtcTime not_before,
                                                            UtcTime not_after) const {
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<CertificateRow> {
        // The DER goes out as text, two hexadecimal digits a byte after the \x prefix, so 1'000
        // bytes become 2'002 characters.
        const auto result = exec(c, kInsertCertificate, str(serial), str(subject_cn), str(subject_dn), str(issuer_id),
                                 bytea_parameter(certificate_der), str(algorithm), str(profile),
                                 pg::time_parameter(not_before), pg::time_parameter(not_after));
        return decode<CertificateRow>(one_row(result));
    });
}

// Marks the certificate, records the revocation and, where an issuer is known, adds an event, in
// one transaction so that none of these shows without the others. The calls share tx instead of
// using exec, which would make each statement take effect by itself.
DbStore::Result<RevocationRow> DbStore::revoke_certificate(std::string_view serial, RevocationReason reason,
                                                           std::string_view actor,
                                                           const std::optional<UtcTime>& invalidity_date,
                                                           const std::optional<std::string>& comment) const {
    const auto invalid_since = time_or_null(invalidity_date);
    const std::string reason_name(reason_text(reason));
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<RevocationRow> {
        // Leaving this scope without commit() rolls the transaction back.
        pqxx::work tx(c);
        std::optional<std::string> issuer_id;
        const auto issuer = tx.exec_params(kSelectCertificateIssuer, str(serial));
        if (!issuer.empty()) issuer_id = pg::optional_text(issuer[0], "issuer_id");
        // For an unknown serial this changes no row and is not an error. issuer_id is then empty,
        // as it is for a certificate whose issuer is NULL, and the code goes on to insert the
        // revocation with a NULL issuer.
        tx.exec_params(kMarkCertificateRevoked, str(serial));
        const auto inserted = tx.exec_params(kInsertRevocation, str(serial), reason_name, str(actor),
                                             nullable(invalid_since), nullable(comment), nullable(issuer_id));
        // Decoded before commit, so a row that cannot be read undoes the writes rather than
        // failing after they are permanent.
        RevocationRow row = decode<RevocationRow>(one_row(inserted));
        // The issuer serves as the event's ca_id; without one no event is written. The reason goes
        // in twice, as its name and as its code.
        if (issuer_id)
            tx.exec_params(kInsertRevocationEvent, *issuer_id, str(serial), reason_name, reason_code(reason), str(actor));
        tx.commit();
        return row;
    });
}

DbStore::Result<void> DbStore::insert_audit_log(const AuditAction& action, std::string_view actor,
                                                const AuditTargetType& target,
                                                const std::optional<JsonValue>& details) const {
    // Turned into text outside the body, so the string lives until the statement has run; absent
    // details become NULL.
    const std::optional<std::string> details_json = details ? std::optional<std::string>(details->dump()) : std::nullopt;
    return with_connection(*pool_, [&](pqxx::connection& c) -> Result<void> {
        // The statement has no RETURNING, so the result is dropped; a failure arrives as an
        // exception. The entry is written under a lease of its own and is not part of the
        // transaction of the action it records.
        exec(c, kInsertAuditLog, str(action.text()), str(actor), str(target.type_text()), nullable(target.id()),
             nullable(details_json));
        return {};
    });
}

}  // namespace drelm::db
