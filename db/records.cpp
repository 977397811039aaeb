#include "db/records.hpp"

namespace drelm::db {

namespace {

std::optional<std::string> compact(const std::optional<JsonValue>& value) {
    if (!value) return std::nullopt;
    return value->dump();
}

}  // namespace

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
        .authz_id = row.authz_id,
        .order_id = row.order_id.to_string(),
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

std::string_view AuditTarget::type_text() const {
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
