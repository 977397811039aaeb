#include "acme/engine/authorization.hpp"

#include <array>
#include <chrono>

#include "acme/state/record_file.hpp"
#include "base/uuid.hpp"

namespace drelm::acme::engine {
namespace {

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
    if (identifier.value.starts_with("*.")) authz.wildcard = true;
    authz.identifier = std::move(identifier);
    authz.status = AuthorizationStatus::Pending;
    authz.order_id = std::move(order_id);
    authz.account_id = std::move(account_id);
    return authz;
}

Authorization Authorization::create_with_challenges(Identifier identifier, std::string order_id,
                                                    std::string account_id, std::string_view base_url) {
    Authorization authz = create(std::move(identifier), std::move(order_id), std::move(account_id));
    for (ChallengeType type : offered_challenge_types(authz.identifier)) {
        authz.challenges.push_back(Challenge::create(type, authz.id, base_url));
    }
    return authz;
}

bool may_change_status(const Authorization& authz, AuthorizationStatus to, base::UtcTime now) {
    using enum AuthorizationStatus;
    if (to == authz.status) return true;
    switch (authz.status) {
    case Pending:
        if (to == Valid) return !is_expired(authz, now);
        return to == Invalid || to == Deactivated || to == Expired;
    case Valid: return to == Deactivated || to == Expired || to == Revoked;
    case Invalid:
    case Deactivated:
    case Expired:
    case Revoked: return false;
    }
    return false;
}

}  // namespace drelm::acme::engine
