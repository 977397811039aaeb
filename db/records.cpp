#include "db/records.hpp"

#include <pqxx/row>

#include "db/pg_values.hpp"

namespace drelm::db {

namespace {

std::optional<std::string> compact(const std::optional<JsonValue>& value) {
    if (!value) return std::nullopt;
    return value->dump();
}

// Runs a decoder, turning the decoder's exception into the store's error.
template <typename Decode>
auto decoded(Decode decode) -> base::Result<decltype(decode()), StoreError> {
    try {
        return decode();
    } catch (const std::exception& e) {
        return base::Err(StoreError::database(pg::client_message(e)));
    }
}

}  // namespace

base::Result<AccountRow, StoreError> AccountRow::from_row(const pqxx::row& r) {
    return decoded([&] {
        return AccountRow{
            .id = pg::uuid(r, "id"),
            .account_id = pg::text(r, "account_id"),
            .jwk = pg::optional_json(r, "jwk"),
            .contact = pg::optional_text_array(r, "contact"),
            .status = pg::text(r, "status"),
            .terms_agreed = pg::optional_boolean(r, "terms_agreed"),
            .created_at = pg::time(r, "created_at"),
        };
    });
}

base::Result<OrderRow, StoreError> OrderRow::from_row(const pqxx::row& r) {
    return decoded([&] {
        return OrderRow{
            .id = pg::uuid(r, "id"),
            .order_id = pg::text(r, "order_id"),
            .account_id = pg::optional_uuid(r, "account_id"),
            .ca_id = pg::optional_text(r, "ca_id"),
            .status = pg::text(r, "status"),
            .identifiers = pg::optional_json(r, "identifiers"),
            .not_before = pg::optional_time(r, "not_before"),
            .not_after = pg::optional_time(r, "not_after"),
            .expires = pg::time(r, "expires"),
            .certificate_serial = pg::optional_text(r, "certificate_serial"),
            .finalize_url = pg::optional_text(r, "finalize_url"),
            .certificate_url = pg::optional_text(r, "certificate_url"),
            .error = pg::optional_json(r, "error"),
            .created_at = pg::time(r, "created_at"),
        };
    });
}

base::Result<AuthorizationRow, StoreError> AuthorizationRow::from_row(const pqxx::row& r) {
    return decoded([&] {
        return AuthorizationRow{
            .id = pg::uuid(r, "id"),
            .authz_id = pg::text(r, "authz_id"),
            .order_id = pg::optional_uuid(r, "order_id"),
            .identifier_type = pg::text(r, "identifier_type"),
            .identifier_value = pg::text(r, "identifier_value"),
            .status = pg::text(r, "status"),
            .expires = pg::time(r, "expires"),
            .wildcard = pg::optional_boolean(r, "wildcard"),
            .created_at = pg::time(r, "created_at"),
        };
    });
}

base::Result<ChallengeRow, StoreError> ChallengeRow::from_row(const pqxx::row& r) {
    return decoded([&] {
        return ChallengeRow{
            .id = pg::uuid(r, "id"),
            .challenge_id = pg::text(r, "challenge_id"),
            .authz_id = pg::uuid(r, "authz_id"),
            .type = pg::text(r, "type"),
            .status = pg::text(r, "status"),
            .token = pg::text(r, "token"),
            .validated_at = pg::optional_time(r, "validated_at"),
            .error = pg::optional_json(r, "error"),
            .created_at = pg::time(r, "created_at"),
        };
    });
}

base::Result<CaStateRow, StoreError> CaStateRow::from_row(const pqxx::row& r) {
    return decoded([&] {
        return CaStateRow{
            .ca_id = pg::text(r, "ca_id"),
            .ca_type = pg::text(r, "ca_type"),
            .common_name = pg::text(r, "common_name"),
            .certificate_der = pg::optional_bytea(r, "certificate_der"),
            .encrypted_private_key = pg::optional_secret_bytea(r, "encrypted_private_key"),
            .key_nonce = pg::optional_bytea(r, "key_nonce"),
            .algorithm = pg::text(r, "algorithm"),
            .serial_counter = pg::bigint(r, "serial_counter"),
            .parent_ca_id = pg::optional_text(r, "parent_ca_id"),
            .not_before = pg::optional_time(r, "not_before"),
            .not_after = pg::optional_time(r, "not_after"),
            .created_at = pg::time(r, "created_at"),
            .cdp_base_url = pg::optional_text(r, "cdp_base_url"),
            .aia_base_url = pg::optional_text(r, "aia_base_url"),
            .ocsp_url = pg::optional_text(r, "ocsp_url"),
        };
    });
}

base::Result<CertificateRow, StoreError> CertificateRow::from_row(const pqxx::row& r) {
    return decoded([&] {
        return CertificateRow{
            .serial = pg::text(r, "serial"),
            .subject_cn = pg::text(r, "subject_cn"),
            .subject_dn = pg::text(r, "subject_dn"),
            .issuer_id = pg::text(r, "issuer_id"),
            .certificate_der = pg::bytea(r, "certificate_der"),
            .algorithm = pg::text(r, "algorithm"),
            .profile = pg::text(r, "profile"),
            .not_before = pg::time(r, "not_before"),
            .not_after = pg::time(r, "not_after"),
            .created_at = pg::time(r, "created_at"),
        };
    });
}

base::Result<RevocationRow, StoreError> RevocationRow::from_row(const pqxx::row& r) {
    return decoded([&] {
        return RevocationRow{
            .serial = pg::text(r, "serial"),
            .reason = pg::text(r, "reason"),
            .revoked_at = pg::time(r, "revoked_at"),
            .revoked_by = pg::text(r, "revoked_by"),
            .invalidity_date = pg::optional_time(r, "invalidity_date"),
            .comment = pg::optional_text(r, "comment"),
            .issuer_id = pg::optional_text(r, "issuer_id"),
        };
    });
}

StoredAccount account_from_row(const AccountRow& row) {
    return StoredAccount{
        .id = row.id.to_string(),
        .account_id = row.account_id,
        .jwk = compact(row.jwk),
        .contact = row.contact.value_or(std::vector<std::string>{}),
        .status = row.status,
        .terms_agreed = row.terms_agreed.value_or(false),
        .created_at = row.created_at,
    };
}

StoredOrder order_from_row(const OrderRow& row) {
    return StoredOrder{
        .id = row.id.to_string(),
        .order_id = row.order_id,
        .account_id = row.account_id ? row.account_id->to_string() : std::string(),
        .status = row.status,
        .identifiers = row.identifiers ? row.identifiers->dump() : std::string("[]"),
        .certificate_serial = row.certificate_serial,
        .not_before = row.not_before,
        .not_after = row.not_after,
        .expires = row.expires,
        .created_at = row.created_at,
    };
}

StoredAuthorization authorization_from_row(const AuthorizationRow& row) {
    return StoredAuthorization{
        .id = row.id.to_string(),
        .authz_id = row.authz_id,
        .order_id = row.order_id ? row.order_id->to_string() : std::string(),
        .identifier_type = row.identifier_type,
        .identifier_value = row.identifier_value,
        .status = row.status,
        .expires = row.expires,
        .wildcard = row.wildcard.value_or(false),
        .created_at = row.created_at,
    };
}

StoredChallenge challenge_from_row(const ChallengeRow& row) {
    return StoredChallenge{
        .challenge_id = row.challenge_id,
        .authz_id = row.authz_id.to_string(),
        .type = row.type,
        .status = row.status,
        .token = row.token,
        .validated_at = row.validated_at,
        .error = compact(row.error),
        .created_at = row.created_at,
    };
}

std::string_view reason_text(RevocationReason reason) {
    switch (reason) {
        case RevocationReason::Unspecified: return "unspecified";
        case RevocationReason::KeyCompromise: return "keyCompromise";
        case RevocationReason::CaCompromise: return "caCompromise";
        case RevocationReason::AffiliationChanged: return "affiliationChanged";
        case RevocationReason::Superseded: return "superseded";
        case RevocationReason::CessationOfOperation: return "cessationOfOperation";
        case RevocationReason::CertificateHold: return "certificateHold";
        case RevocationReason::RemoveFromCrl: return "removeFromCRL";
        case RevocationReason::PrivilegeWithdrawn: return "privilegeWithdrawn";
        case RevocationReason::AaCompromise: return "aaCompromise";
    }
    return "unspecified";
}

std::optional<RevocationReason> reason_from_code(int code) {
    if (code < 0 || code > 10 || code == 7) return std::nullopt;
    return static_cast<RevocationReason>(code);
}

std::string_view AuditAction::text() const {
    switch (kind_) {
        case Kind::CaCreated: return "ca_created";
        case Kind::CaUpdated: return "ca_updated";
        case Kind::CertificateIssued: return "certificate_issued";
        case Kind::CertificateRevoked: return "certificate_revoked";
        case Kind::CrlGenerated: return "crl_generated";
        case Kind::LoginSuccess: return "login_success";
        case Kind::LoginFailed: return "login_failed";
        case Kind::RequestCreated: return "request_created";
        case Kind::RequestApproved: return "request_approved";
        case Kind::RequestRejected: return "request_rejected";
        case Kind::RequestIssued: return "request_issued";
        case Kind::Custom: return custom_;
    }
    return custom_;
}

std::string_view AuditTargetType::type_text() const {
    switch (kind_) {
        case Kind::Ca: return "ca";
        case Kind::Certificate: return "certificate";
        case Kind::Crl: return "crl";
        case Kind::User: return "user";
        case Kind::Request: return "request";
        case Kind::System: return "system";
    }
    return "system";
}

JsonValue issued_certificate_audit_details(const CertificateRow& row) {
    JsonValue details = JsonValue::object();
    details["subject_cn"] = row.subject_cn;
    details["issuer_id"] = row.issuer_id;
    details["profile"] = row.profile;
    return details;
}

JsonValue revoked_certificate_audit_details(RevocationReason reason, const std::optional<std::string>& comment) {
    JsonValue details = JsonValue::object();
    details["reason"] = reason_text(reason);
    details["comment"] = comment ? JsonValue(*comment) : JsonValue(nullptr);
    return details;
}

}  // namespace drelm::db
