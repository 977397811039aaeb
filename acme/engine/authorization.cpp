/*
 * Authorizations are built here, and the rules for changing their status are kept here. `create`
 * and `create_with_challenges` supply the clock and the random ids, and both go through
 * `create_at`, which fills in the record from its arguments. `may_change_status` only answers
 * whether a step is allowed; it changes nothing, so the caller must ask first and then set the
 * status.
 */
#include "acme/engine/authorization.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "acme/state/record_file.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"

namespace drelm::acme::engine {
namespace {

// The position of a name is the numeric value of its status, in both directions: reordering either
// this list or the enumeration alone would give records a different meaning.
constexpr std::array<std::string_view, 6> kStatusNames = {"pending",     "valid",   "invalid",
                                                          "deactivated", "expired", "revoked"};

}  // namespace

std::string_view to_string(AuthorizationStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

std::optional<AuthorizationStatus> authorization_status_from_string(std::string_view text) {
    const auto index = state::index_of_name(kStatusNames, text);
    if (!index) return std::nullopt;
    return static_cast<AuthorizationStatus>(*index);
}

Authorization Authorization::create(Identifier identifier, std::string order_id, std::string account_id) {
    return create_at(base::UtcTime::now(), base::Uuid::new_v4().to_string(), std::move(identifier), std::move(order_id),
                     std::move(account_id));
}

Authorization Authorization::create_at(base::UtcTime now, std::string id, Identifier identifier,
                                       std::string order_id, std::string account_id) {
    Authorization authz;
    authz.id = std::move(id);
    authz.expires = now + std::chrono::seconds(kAuthorizationLifetimeSeconds);
    // This must come before the next line, which moves the identifier away. The value itself is
    // kept as given, so "*.a.test" sets the flag and keeps its "*." prefix.
    if (identifier.value.starts_with("*.")) authz.wildcard = true;
    authz.identifier = std::move(identifier);
    authz.status = AuthorizationStatus::Pending;
    authz.order_id = std::move(order_id);
    authz.account_id = std::move(account_id);
    return authz;
}

Authorization Authorization::create_with_challenges(Identifier identifier, std::string order_id,
                                                    std::string account_id, std::string_view base_url) {
    // Taken while `identifier` is still intact; it is moved into the authorization further down.
    const std::span<const ChallengeType> types = offered_challenge_types(identifier);
    // The authorization's id and every challenge's id and token, taken in that order. Each is
    // drawn on its own: draws this small come from the thread's block of random bytes, where one
    // draw of them all would read the system's generator for every new authorization.
    constexpr std::size_t kIdBytes = 16;
    constexpr std::size_t kChallengeBytes = kIdBytes + kChallengeTokenBytes;
    // The buffer is sized for the largest offer, so `types.size()` must not exceed
    // `kMaxOfferedChallenges`, or the fills below would run past its end.
    std::array<std::uint8_t, kIdBytes + kMaxOfferedChallenges * kChallengeBytes> random;  // the used part filled
    const std::size_t used = kIdBytes + types.size() * kChallengeBytes;
    base::fill_random_or_exit(std::span(random).first(kIdBytes));
    for (std::size_t at = kIdBytes; at < used; at += kChallengeBytes)
        base::fill_random_or_exit(std::span(random).subspan(at, kChallengeBytes));
    const auto id_at = [&](std::size_t at) {
        return base::Uuid::v4_from_random(std::span<const std::uint8_t, kIdBytes>(random.data() + at, kIdBytes)).to_string();
    };
    Authorization authz =
        create_at(base::UtcTime::now(), id_at(0), std::move(identifier), std::move(order_id), std::move(account_id));
    authz.challenges.reserve(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        // Bytes 0 to 15 are the authorization's id. The first challenge starts at 16 with its own
        // id, and its token bytes start at 32; the next challenge follows directly after that
        // token.
        const std::size_t at = kIdBytes + i * kChallengeBytes;
        std::string token = base::base64url_encode(base::ByteView(random.data() + at + kIdBytes, kChallengeTokenBytes));
        authz.challenges.push_back(Challenge::create_with(id_at(at), std::move(token), types[i], authz.id, base_url));
    }
    return authz;
}

// Staying in the same status is allowed even for a final one, so repeating an update is no error.
bool may_change_status(const Authorization& authz, AuthorizationStatus to, base::UtcTime now) {
    using enum AuthorizationStatus;
    if (to == authz.status) return true;
    switch (authz.status) {
    case Pending:
        // Expiry blocks only the step to valid: a pending authorization past its time can still
        // become invalid, deactivated or expired. Revoked is refused from here, as it can be
        // reached only from valid.
        if (to == Valid) return !is_expired(authz, now);
        return to == Invalid || to == Deactivated || to == Expired;
    case Valid: return to == Deactivated || to == Expired || to == Revoked;
    case Invalid:
    case Deactivated:
    case Expired:
    case Revoked: return false;
    }
    // Reached only if the stored status is none of the enumerators handled above; such a value may
    // not change to another.
    return false;
}

}  // namespace drelm::acme::engine
