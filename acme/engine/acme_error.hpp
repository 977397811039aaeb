#pragma once
// The error of every ACME step, and the problem document (RFC 7807, RFC 8555 section 6.7) a
// client receives for it.
//
// Each kind has a fixed display text, one problem type under "urn:ietf:params:acme:error:" and
// one HTTP status. The kinds differ in what they carry: most a reason text, some nothing, the
// revocation-reason refusal a reason code, the CAA refusal a reason text and the refused
// identifiers. Responses and stored records hold only the type, the detail text and the status,
// never a kind's position in the enumeration.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/state/problem.hpp"

namespace drelm::acme::engine {

using state::Identifier;
using state::Problem;
using state::Subproblem;

class AcmeError {
public:
    enum class Kind : std::uint8_t {
        AccountNotFound,          // "Account not found: {}"              accountDoesNotExist      404
        OrderNotFound,            // "Order not found: {}"                malformed                404
        AuthorizationNotFound,    // "Authorization not found: {}"        malformed                404
        ChallengeNotFound,        // "Challenge not found: {}"            malformed                404
        BadNonce,                 // "Invalid or missing nonce"           badNonce                 400
        InvalidJws,               // "Invalid JWS: {}"                    malformed                400
        InvalidCsr,               // "Invalid CSR: {}"                    badCSR                   400
        RejectedIdentifier,       // "Rejected identifier: {}"            rejectedIdentifier       403
        CaaForbidden,             // "CAA policy forbids issuance: {}"    caa                      403
        CertificateNotFound,      // "Certificate not found: {}"          malformed                404
        AccountRequired,          // "Account required"                   accountDoesNotExist      401
        Unauthorized,             // "Unauthorized: {}"                   unauthorized             403
        ExternalAccountRequired,  // "External account binding required"  externalAccountRequired  403
        RateLimited,              // "Rate limit exceeded"                rateLimited              429
        OrderNotReady,            // "Order not ready for finalization"   orderNotReady            403
        Internal,                 // "Internal error: {}"                 serverInternal           500
        Malformed,                // "Malformed request: {}"              malformed                400
        InvalidContact,           // "Invalid contact: {}"                invalidContact           400
        AlreadyRevoked,           // "Certificate already revoked: {}"    alreadyRevoked           409
        BadRevocationReason,      // "Unsupported revocation reason code: {}"  badRevocationReason  403
        BadSignatureAlgorithm,    // "Bad signature algorithm: {}"        badSignatureAlgorithm    400
        // A request signed by an account that is deactivated or revoked. The client reads it as
        // any refusal of authorization, with the status RFC 8555 section 7.3.6 gives it, so that
        // it stops retrying with that account.
        AccountNotValid,          // "Unauthorized: {}"                   unauthorized             401
    };

    static AcmeError account_not_found(std::string id) { return {Kind::AccountNotFound, std::move(id)}; }
    static AcmeError order_not_found(std::string id) { return {Kind::OrderNotFound, std::move(id)}; }
    static AcmeError authorization_not_found(std::string id) { return {Kind::AuthorizationNotFound, std::move(id)}; }
    static AcmeError challenge_not_found(std::string id) { return {Kind::ChallengeNotFound, std::move(id)}; }
    static AcmeError bad_nonce() { return {Kind::BadNonce, std::monostate{}}; }
    static AcmeError invalid_jws(std::string reason) { return {Kind::InvalidJws, std::move(reason)}; }
    static AcmeError invalid_csr(std::string reason) { return {Kind::InvalidCsr, std::move(reason)}; }
    static AcmeError rejected_identifier(std::string reason) { return {Kind::RejectedIdentifier, std::move(reason)}; }
    // `refused` holds one entry per identifier the CAA check refused; it may be empty.
    static AcmeError caa_forbidden(std::string reason, std::vector<Subproblem> refused) {
        return {Kind::CaaForbidden, CaaRefusal{std::move(reason), std::move(refused)}};
    }
    static AcmeError certificate_not_found(std::string id) { return {Kind::CertificateNotFound, std::move(id)}; }
    static AcmeError account_required() { return {Kind::AccountRequired, std::monostate{}}; }
    static AcmeError unauthorized(std::string reason) { return {Kind::Unauthorized, std::move(reason)}; }
    static AcmeError external_account_required() { return {Kind::ExternalAccountRequired, std::monostate{}}; }
    static AcmeError rate_limited() { return {Kind::RateLimited, std::monostate{}}; }
    static AcmeError order_not_ready() { return {Kind::OrderNotReady, std::monostate{}}; }
    static AcmeError internal(std::string reason) { return {Kind::Internal, std::move(reason)}; }
    static AcmeError malformed(std::string reason) { return {Kind::Malformed, std::move(reason)}; }
    static AcmeError invalid_contact(std::string reason) { return {Kind::InvalidContact, std::move(reason)}; }
    static AcmeError already_revoked(std::string serial) { return {Kind::AlreadyRevoked, std::move(serial)}; }
    static AcmeError bad_revocation_reason(std::uint8_t code) { return {Kind::BadRevocationReason, code}; }
    static AcmeError bad_signature_algorithm(std::string reason) {
        return {Kind::BadSignatureAlgorithm, std::move(reason)};
    }

    // The refusal of a request from a deactivated or revoked account: "Unauthorized: Account is
    // deactivated", answered with 401.
    static AcmeError account_not_valid() { return {Kind::AccountNotValid, std::string("Account is deactivated")}; }

    Kind kind() const noexcept { return kind_; }
    // The reason text of the kinds that carry one (the CAA refusal's included); empty otherwise.
    const std::string& detail() const noexcept;
    // The reason code of BadRevocationReason; 0 for every other kind.
    std::uint8_t reason_code() const noexcept;
    // The refused identifiers of CaaForbidden; empty for every other kind.
    const std::vector<Subproblem>& subproblems() const noexcept;

    // The display text: "Invalid JWS: Empty payload", "Unsupported revocation reason code: 7",
    // "Account required". The payload is put in as it is, neither quoted nor escaped.
    std::string to_string() const;
    // "AccountNotFound", as the kind is written in code.
    static std::string_view name_of(Kind kind) noexcept;

    // "accountDoesNotExist": the problem type's name, in its exact case.
    std::string_view problem_name() const noexcept { return problem_name_of(kind_); }
    static std::string_view problem_name_of(Kind kind) noexcept;
    // "urn:ietf:params:acme:error:accountDoesNotExist".
    std::string problem_type() const;
    std::uint16_t http_status() const noexcept { return http_status_of(kind_); }
    static std::uint16_t http_status_of(Kind kind) noexcept;

    bool operator==(const AcmeError&) const = default;

private:
    struct CaaRefusal {
        std::string reason;
        std::vector<Subproblem> refused;
        bool operator==(const CaaRefusal&) const = default;
    };
    using Payload = std::variant<std::monostate, std::string, std::uint8_t, CaaRefusal>;

    AcmeError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

inline constexpr std::string_view kProblemTypePrefix = "urn:ietf:params:acme:error:";

// The problem record of an error: its type, its whole display text as detail, its status, and
// the refused identifiers of a CaaForbidden whose list is not empty (absent otherwise).
Problem to_problem(const AcmeError& error);

// The problem document sent to the client: the record above in compact member order, and for
// BadSignatureAlgorithm an "algorithms" member listing the JWS algorithms the server accepts
// (RFC 8555 section 6.2), so that a client can choose one it has.
nlohmann::ordered_json problem_document(const AcmeError& error);

}  // namespace drelm::acme::engine
