#pragma once
// The PostgreSQL store: ACME accounts, orders, authorizations and challenges, issued
// certificates, revocations with their revocation events, the CA state with its serial counter,
// and the audit log. It never creates or alters tables: db/schema.sql holds the schema it expects.
//
// Every statement is a fixed text with $n parameters; rows are decoded by column name with their
// types checked; every failure is a StoreError (all failures of the database client are
// `Database`, with the client's message).
//
// The calls are synchronous and thread-safe: any number of threads may call one store at once,
// each statement borrowing a connection from the pool for its duration. They block on the
// network, so the asynchronous server runs them on its blocking thread pool and awaits them,
// never on the threads that serve requests.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/rising_value_writes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "db/connection_pool.hpp"
#include "db/key_cipher.hpp"
#include "db/records.hpp"
#include "db/store_error.hpp"

namespace drelm::db {

class DbStore {
public:
    template <typename T>
    using Result = base::Result<T, StoreError>;

    // The pool is created without opening a connection. Without a key cipher (server start-up
    // passes none unless the operator configured one, see key_cipher.hpp) CA private keys are
    // neither written nor opened.
    static Result<std::shared_ptr<DbStore>> connect(std::string_view url, PoolOptions options = {},
                                                    std::optional<KeyCipher> key_cipher = std::nullopt);
    DbStore(std::shared_ptr<ConnectionPool> pool, std::optional<KeyCipher> key_cipher)
        : pool_(std::move(pool)), key_cipher_(std::move(key_cipher)) {}

    ConnectionPool& pool() const { return *pool_; }
    bool has_key_cipher() const { return key_cipher_.has_value(); }

    // ---- accounts ----
    // `id` is a UUID in any accepted form; text that is not one is `Other`, and nothing is sent.
    Result<std::optional<StoredAccount>> get_account_by_id(std::string_view id) const;
    Result<std::optional<StoredAccount>> get_account_by_account_id(std::string_view account_id) const;
    // `jwk` is JSON text (unparsable: `Other` "Invalid JWK JSON: ..."); the status is "valid".
    Result<StoredAccount> create_account(std::string_view account_id, std::string_view jwk,
                                         const std::vector<std::string>& contact, bool terms_agreed) const;
    // Absent fields keep their stored values.
    Result<StoredAccount> update_account_fields(std::string_view id, const std::optional<std::string>& status,
                                                const std::optional<std::vector<std::string>>& contact) const;
    Result<StoredAccount> update_account_key(std::string_view id, std::string_view account_id,
                                             std::string_view jwk) const;

    // ---- orders, authorizations, challenges ----
    // `account_id` is the account's UUID; `identifiers` JSON text (unparsable: `Other` "Invalid
    // identifiers JSON: ...").
    Result<StoredOrder> create_order(std::string_view order_id, std::string_view account_id, std::string_view ca_id,
                                     std::string_view identifiers, const std::optional<UtcTime>& not_before,
                                     const std::optional<UtcTime>& not_after, UtcTime expires) const;
    // An absent serial keeps the stored one; no such order is `NotFound` "ACME order not found: <id>".
    Result<StoredOrder> update_order_status(std::string_view order_id, std::string_view status,
                                            const std::optional<std::string>& certificate_serial) const;
    // `order_row_id` is the UUID of the order's row (`StoredOrder::id`); absent for a
    // pre-authorization, which belongs to no order.
    Result<StoredAuthorization> insert_authorization(std::string_view authz_id,
                                                     std::optional<std::string_view> order_row_id,
                                                     std::string_view identifier_type,
                                                     std::string_view identifier_value, UtcTime expires,
                                                     bool wildcard) const;
    Result<StoredAuthorization> update_authorization_status(std::string_view authz_id, std::string_view status) const;
    // `authz_id` is the UUID of the authorization's row (`StoredAuthorization::id`).
    Result<StoredChallenge> insert_challenge(std::string_view challenge_id, std::string_view authz_id,
                                             std::string_view type, std::string_view token) const;
    // An absent time keeps the stored one.
    Result<StoredChallenge> update_challenge_status(std::string_view challenge_id, std::string_view status,
                                                    const std::optional<UtcTime>& validated_at) const;

    // ---- CA state ----
    // No row is `NotFound` "CA not found: <id>".
    Result<CaStateRow> get_ca_state(std::string_view ca_id) const;
    // Inserts or updates the CA's row; the serial counter never goes down. With a key cipher,
    // `private_key` is sealed under it and written with its nonce; without one the key columns
    // are left as they are (a WARN says so) and the rest of the row is still written.
    Result<CaStateRow> save_ca_state(const CaStateUpdate& state, std::optional<base::ByteView> private_key) const;
    // The CA's private key: `NotFound` "No private key stored" when there is none; refused with
    // `InvalidState` when the store has no key cipher (a key in the database is never used in the
    // clear); else opened under the key cipher.
    Result<base::SecretBytes> open_ca_private_key(const CaStateRow& row) const;
    // Raises the stored counter to `serial_counter`; never lowers it (two finalizations may record
    // their counters out of order). No such CA is `NotFound` "CA not found: <id>". Callers at the
    // same time share one statement that carries the highest counter, instead of each waiting for
    // the others' row lock and commit in turn.
    Result<void> update_serial_counter(std::string_view ca_id, std::int64_t serial_counter) const;

    // ---- certificates, revocations, audit ----
    Result<CertificateRow> insert_certificate(std::string_view serial, std::string_view subject_cn,
                                              std::string_view subject_dn, std::string_view issuer_id,
                                              base::ByteView certificate_der, std::string_view algorithm,
                                              std::string_view profile, UtcTime not_before, UtcTime not_after) const;
    // In one transaction: marks the certificate revoked, records the revocation (with the
    // certificate's issuer when it is known) and, for a known issuer, a revocation event. Any
    // failure rolls all of it back.
    Result<RevocationRow> revoke_certificate(std::string_view serial, RevocationReason reason, std::string_view actor,
                                             const std::optional<UtcTime>& invalidity_date,
                                             const std::optional<std::string>& comment) const;
    Result<void> insert_audit_log(const AuditAction& action, std::string_view actor, const AuditTargetType& target,
                                  const std::optional<JsonValue>& details) const;

private:
    std::shared_ptr<ConnectionPool> pool_;
    std::optional<KeyCipher> key_cipher_;
    std::shared_ptr<base::RisingValueWrites<std::string, std::int64_t>> counter_writes_ =
        std::make_shared<base::RisingValueWrites<std::string, std::int64_t>>();
};

}  // namespace drelm::db
