#pragma once
// ACME authorizations (RFC 8555 section 7.1.4): the server's record that an account must prove
// control of one identifier, with the challenges it offers for that, and the rules by which its
// status may change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/engine/challenge.hpp"
#include "acme/state/problem.hpp"
#include "base/time.hpp"

namespace drelm::acme::engine {

// The order matters: every status after valid is finished.
enum class AuthorizationStatus : std::uint8_t { Pending, Valid, Invalid, Deactivated, Expired, Revoked };
// "pending", "valid", "invalid", "deactivated", "expired", "revoked".
std::string_view to_string(AuthorizationStatus status);
std::optional<AuthorizationStatus> authorization_status_from_string(std::string_view text);
// Invalid, deactivated, expired and revoked.
inline bool is_finished(AuthorizationStatus status) { return status > AuthorizationStatus::Valid; }

// How long a new authorization lives.
inline constexpr std::int64_t kAuthorizationLifetimeSeconds = 604'800;

struct Authorization {
    std::string id;  // UUID version 4, lower-case hyphenated; URL "{external_url}/authz/{id}"
    Identifier identifier;  // as normalized by the caller
    AuthorizationStatus status = AuthorizationStatus::Pending;
    base::UtcTime expires;  // fixed at creation
    std::vector<Challenge> challenges;  // in offer order
    std::optional<bool> wildcard;       // true for a "*." name; never false
    std::string order_id;    // the order that made it; empty for a pre-authorization
    std::string account_id;  // the account it was made for

    // A new pending authorization under a fresh id, expiring 7 days from now, with no challenges.
    static Authorization create(Identifier identifier, std::string order_id, std::string account_id);
    // The same from a given clock reading and id.
    static Authorization create_at(base::UtcTime now, std::string id, Identifier identifier, std::string order_id,
                                   std::string account_id);
    // A new authorization already holding the new challenges offered for its identifier
    // (offered_challenge_types), their URLs under `base_url`.
    static Authorization create_with_challenges(Identifier identifier, std::string order_id, std::string account_id,
                                                std::string_view base_url);

    bool is_preauthorization() const { return order_id.empty(); }

    bool operator==(const Authorization&) const = default;
};

// The authorization has expired at `now`: its `expires` lies before it (an authorization
// expiring exactly now has not).
inline bool is_expired(const Authorization& authz, base::UtcTime now) { return authz.expires < now; }

// A challenge response is taken only for a pending authorization that has not expired.
inline bool accepts_challenge_response(const Authorization& authz, base::UtcTime now) {
    return authz.status == AuthorizationStatus::Pending && !is_expired(authz, now);
}

// The status changes an authorization may make (RFC 8555 section 7.1.6): pending to valid (only
// before it expires), invalid, deactivated or expired; valid to deactivated, expired or revoked;
// and any status to itself. Invalid, deactivated, expired and revoked are final: such an
// authorization never becomes valid again, nor does a valid one go back to pending or invalid.
bool may_change_status(const Authorization& authz, AuthorizationStatus to, base::UtcTime now);

}  // namespace drelm::acme::engine
