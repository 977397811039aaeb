#pragma once
// The rows the PostgreSQL store reads, the records it hands to callers, and the fixed texts it
// writes (audit actions and targets, revocation reasons).
//
// Row records mirror their tables column for column; the records handed to callers carry every
// UUID as lower-case hyphenated text and every JSON value as compact JSON text, with NULLs
// replaced as each field says.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "core/crl/crl.hpp"
#include "db/store_error.hpp"

namespace pqxx {
class row;
}

namespace drelm::db {

using base::UtcTime;
// JSON values keep their members in the order the database gives them.
using JsonValue = nlohmann::ordered_json;

// ---- rows, as decoded ----
// Each row's `from_row` decodes one result row of its table by column name, with every column's
// type checked; a missing column, a type that does not match or a NULL where the field is not
// optional is a `Database` error carrying the decoder's message.

struct AccountRow {
    static base::Result<AccountRow, StoreError> from_row(const pqxx::row& row);

    base::Uuid id;
    std::string account_id;  // the account key's JWK thumbprint
    std::optional<JsonValue> jwk;
    std::optional<std::vector<std::string>> contact;
    std::string status;
    std::optional<bool> terms_agreed;
    UtcTime created_at;
};

struct OrderRow {
    static base::Result<OrderRow, StoreError> from_row(const pqxx::row& row);

    base::Uuid id;
    std::string order_id;
    std::optional<base::Uuid> account_id;
    std::optional<std::string> ca_id;
    std::string status;
    std::optional<JsonValue> identifiers;
    std::optional<UtcTime> not_before;
    std::optional<UtcTime> not_after;
    UtcTime expires;
    std::optional<std::string> certificate_serial;
    std::optional<std::string> finalize_url;
    std::optional<std::string> certificate_url;
    std::optional<JsonValue> error;
    UtcTime created_at;
};

struct AuthorizationRow {
    static base::Result<AuthorizationRow, StoreError> from_row(const pqxx::row& row);

    base::Uuid id;
    std::string authz_id;
    std::optional<base::Uuid> order_id;  // absent for a pre-authorization
    std::string identifier_type;
    std::string identifier_value;
    std::string status;
    UtcTime expires;
    std::optional<bool> wildcard;
    UtcTime created_at;
};

struct ChallengeRow {
    static base::Result<ChallengeRow, StoreError> from_row(const pqxx::row& row);

    base::Uuid id;
    std::string challenge_id;
    base::Uuid authz_id;
    std::string type;  // "http-01", "dns-01", "tls-alpn-01"
    std::string status;
    std::string token;
    std::optional<UtcTime> validated_at;
    std::optional<JsonValue> error;
    UtcTime created_at;
};

// One CA as kept in `ca_state`. The private key column holds the key sealed under the store's
// key cipher; open it with `DbStore::open_ca_private_key`. Move-only, and wiped when released,
// because a database written by older code may hold a key in the clear.
struct CaStateRow {
    static base::Result<CaStateRow, StoreError> from_row(const pqxx::row& row);

    std::string ca_id;
    std::string ca_type;
    std::string common_name;
    std::optional<base::Bytes> certificate_der;
    std::optional<base::SecretBytes> encrypted_private_key;
    std::optional<base::Bytes> key_nonce;
    std::string algorithm;
    std::int64_t serial_counter = 0;
    std::optional<std::string> parent_ca_id;
    std::optional<UtcTime> not_before;
    std::optional<UtcTime> not_after;
    UtcTime created_at;
    std::optional<std::string> cdp_base_url;
    std::optional<std::string> aia_base_url;
    std::optional<std::string> ocsp_url;
};

// What `DbStore::save_ca_state` writes: the columns of `ca_state` less the key, which is passed
// on its own, and `created_at`, which the database sets.
struct CaStateUpdate {
    std::string ca_id{};
    std::string ca_type{};
    std::string common_name{};
    std::optional<base::Bytes> certificate_der{};
    std::string algorithm{};
    std::int64_t serial_counter = 0;
    std::optional<std::string> parent_ca_id{};
    std::optional<UtcTime> not_before{};
    std::optional<UtcTime> not_after{};
    std::optional<std::string> cdp_base_url{};
    std::optional<std::string> aia_base_url{};
    std::optional<std::string> ocsp_url{};
};

struct CertificateRow {
    static base::Result<CertificateRow, StoreError> from_row(const pqxx::row& row);

    std::string serial;
    std::string subject_cn;
    std::string subject_dn;
    std::string issuer_id;
    base::Bytes certificate_der;
    std::string algorithm;
    std::string profile;
    UtcTime not_before;
    UtcTime not_after;
    UtcTime created_at;
};

struct RevocationRow {
    static base::Result<RevocationRow, StoreError> from_row(const pqxx::row& row);

    std::string serial;
    std::string reason;
    UtcTime revoked_at;
    std::string revoked_by;
    std::optional<UtcTime> invalidity_date;
    std::optional<std::string> comment;
    std::optional<std::string> issuer_id;
};

// ---- records handed to callers ----

struct StoredAccount {
    std::string id;
    std::string account_id;
    std::optional<std::string> jwk;     // absent when the column is NULL
    std::vector<std::string> contact;   // empty when NULL
    std::string status;
    bool terms_agreed = false;          // false when NULL
    UtcTime created_at;
    bool operator==(const StoredAccount&) const = default;
};

struct StoredOrder {
    std::string id;  // the row's own UUID, which authorization rows refer to
    std::string order_id;
    std::string account_id;   // empty when NULL
    std::string status;
    std::string identifiers;  // "[]" when NULL
    std::optional<std::string> certificate_serial;
    std::optional<UtcTime> not_before;
    std::optional<UtcTime> not_after;
    UtcTime expires;
    UtcTime created_at;
    bool operator==(const StoredOrder&) const = default;
};

struct StoredAuthorization {
    std::string id;  // the row's own UUID, which challenge rows refer to
    std::string authz_id;
    std::string order_id;  // the order row's UUID; empty for a pre-authorization
    std::string identifier_type;
    std::string identifier_value;
    std::string status;
    UtcTime expires;
    bool wildcard = false;  // false when NULL
    UtcTime created_at;
    bool operator==(const StoredAuthorization&) const = default;
};

struct StoredChallenge {
    std::string challenge_id;
    std::string authz_id;
    std::string type;
    std::string status;
    std::string token;
    std::optional<UtcTime> validated_at;
    std::optional<std::string> error;
    UtcTime created_at;
    bool operator==(const StoredChallenge&) const = default;
};

StoredAccount account_from_row(const AccountRow& row);
StoredOrder order_from_row(const OrderRow& row);
StoredAuthorization authorization_from_row(const AuthorizationRow& row);
StoredChallenge challenge_from_row(const ChallengeRow& row);

// ---- fixed texts ----

// The reason of a revocation: its text goes to `revocations.reason`, its RFC 5280 CRLReason
// code to `revocation_events.reason_code` (the same codes the CRL carries; 7 is unassigned).
using RevocationReason = core::crl::CrlReason;

std::string_view reason_text(RevocationReason reason);  // "keyCompromise"
inline int reason_code(RevocationReason reason) { return static_cast<int>(reason); }
std::optional<RevocationReason> reason_from_code(int code);

// The action of an audit entry: one of the fixed actions, or any text written verbatim.
class AuditAction {
public:
    enum class Kind {
        CaCreated,
        CaUpdated,
        CertificateIssued,
        CertificateRevoked,
        CrlGenerated,
        LoginSuccess,
        LoginFailed,
        RequestCreated,
        RequestApproved,
        RequestRejected,
        RequestIssued,
        Custom,
    };
    AuditAction(Kind kind) : kind_(kind) {}  // NOLINT: the fixed actions read best bare
    static AuditAction custom(std::string text) { return AuditAction(Kind::Custom, std::move(text)); }

    Kind kind() const { return kind_; }
    std::string_view text() const;  // "certificate_issued", or the custom text

private:
    AuditAction(Kind kind, std::string custom) : kind_(kind), custom_(std::move(custom)) {}
    Kind kind_;
    std::string custom_;
};

// What an audit entry is about; every target but `system` names the object by its id.
class AuditTargetType {
public:
    enum class Kind { Ca, Certificate, Crl, User, Request, System };

    static AuditTargetType ca(std::string id) { return {Kind::Ca, std::move(id)}; }
    static AuditTargetType certificate(std::string serial) { return {Kind::Certificate, std::move(serial)}; }
    static AuditTargetType crl(std::string id) { return {Kind::Crl, std::move(id)}; }
    static AuditTargetType user(std::string id) { return {Kind::User, std::move(id)}; }
    static AuditTargetType request(std::string id) { return {Kind::Request, std::move(id)}; }
    static AuditTargetType system() { return {Kind::System, std::nullopt}; }

    Kind kind() const { return kind_; }
    std::string_view type_text() const;  // "ca", "certificate", "crl", "user", "request", "system"
    const std::optional<std::string>& id() const { return id_; }

private:
    AuditTargetType(Kind kind, std::optional<std::string> id) : kind_(kind), id_(std::move(id)) {}
    Kind kind_;
    std::optional<std::string> id_;
};

// The details the system writes with its two audit entries: {"subject_cn", "issuer_id",
// "profile"} for an issued certificate, {"reason", "comment" (null when none)} for a revocation.
JsonValue issued_certificate_audit_details(const CertificateRow& row);
JsonValue revoked_certificate_audit_details(RevocationReason reason, const std::optional<std::string>& comment);

}  // namespace drelm::db
