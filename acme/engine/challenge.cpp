/*
 * Creates challenges, chooses which types an identifier is offered, and turns challenges into
 * client JSON and database rows. A new challenge gets its random id and token first and is then
 * assembled by the same function that accepts given ones, so both ways yield the same pending
 * state and URL form. The enum texts come from two name tables indexed by enumerator value, which
 * serve writing and reading alike.
 */
#include "acme/engine/challenge.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "acme/state/record_file.hpp"
#include "base/uuid.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"

namespace drelm::acme::engine {
namespace {

// Must stay in the order of the ChallengeType enumerators: Dns01 has the value 1 and so reads
// "dns-01". The status names below follow ChallengeStatus in the same way.
constexpr std::array<std::string_view, 3> kTypeNames = {"http-01", "dns-01", "tls-alpn-01"};
constexpr std::array<std::string_view, 4> kStatusNames = {"pending", "processing", "valid", "invalid"};

std::string new_token() {
    std::array<std::uint8_t, kChallengeTokenBytes> bytes{};
    if (auto filled = base::fill_random(bytes); !filled) {
        std::fprintf(stderr, "Error: %s\n", filled.error().to_string().c_str());
        // Returning is not an option here: the buffer starts as zeros, and encoding it after a
        // failed fill could give a predictable token.
        std::exit(1);
    }
    return base::base64url_encode(bytes);
}

}  // namespace

// The at() call throws std::out_of_range for a value outside the enum, such as 3 cast to
// ChallengeType.
std::string_view to_string(ChallengeType type) { return kTypeNames.at(static_cast<std::size_t>(type)); }

std::optional<ChallengeType> challenge_type_from_string(std::string_view text) {
    const auto index = state::index_of_name(kTypeNames, text);
    if (!index) return std::nullopt;
    // The position found is the enumerator's value, so index 2 gives TlsAlpn01.
    return static_cast<ChallengeType>(*index);
}

std::string_view to_string(ChallengeStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

std::optional<ChallengeStatus> challenge_status_from_string(std::string_view text) {
    const auto index = state::index_of_name(kStatusNames, text);
    if (!index) return std::nullopt;
    return static_cast<ChallengeStatus>(*index);
}

std::string acme_time_text(base::UtcTime time) { return base::format_rfc3339(time); }

Challenge Challenge::create(ChallengeType type, std::string authz_id, std::string_view base_url) {
    return create_with(base::Uuid::new_v4().to_string(), new_token(), type, std::move(authz_id), base_url);
}

Challenge Challenge::create_with(std::string id, std::string token, ChallengeType type, std::string authz_id,
                                 std::string_view base_url) {
    constexpr std::string_view kPath = "/chall/";
    Challenge challenge;
    challenge.url.reserve(base_url.size() + kPath.size() + id.size());
    challenge.url.append(base_url).append(kPath).append(id);
    challenge.id = std::move(id);
    challenge.type = type;
    challenge.status = ChallengeStatus::Pending;
    challenge.token = std::move(token);
    challenge.authz_id = std::move(authz_id);
    return challenge;
}

nlohmann::ordered_json Challenge::to_json() const {
    // The ordered object keeps members in the order they are added, so these assignments fix the
    // order clients see.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = engine::to_string(type);
    out["url"] = url;
    out["status"] = engine::to_string(status);
    out["token"] = token;
    if (validated) out["validated"] = acme_time_text(*validated);
    // The namespace is needed because the member to_json hides free functions of that name.
    if (error) out["error"] = state::to_json(*error);
    return out;
}

base::Result<void, std::string> Challenge::serialize(std::string& out) const {
    try {
        // The text is complete before anything is appended, so an exception from dump() leaves the
        // output untouched.
        out += to_json().dump();
    } catch (const nlohmann::json::exception& e) {
        return base::Err(std::string(e.what()));
    }
    return base::Ok{};
}

std::span<const ChallengeType> offered_challenge_types(const Identifier& identifier) {
    // Static storage keeps the lists alive after the return, since a span doesn't own its
    // elements.
    static constexpr std::array<ChallengeType, 1> kWildcard{ChallengeType::Dns01};
    static constexpr std::array<ChallengeType, 2> kIp{ChallengeType::Http01, ChallengeType::TlsAlpn01};
    static constexpr std::array<ChallengeType, kMaxOfferedChallenges> kName{ChallengeType::Http01, ChallengeType::Dns01,
                                                                             ChallengeType::TlsAlpn01};
    // Tested first, as "*.shop.example" has type "dns" and would otherwise get all three types.
    if (identifier.value.starts_with("*.")) return kWildcard;
    if (identifier.type == "ip") return kIp;
    return kName;
}

std::string key_authorization(std::string_view token, std::string_view account_thumbprint) {
    std::string out;
    out.reserve(token.size() + 1 + account_thumbprint.size());
    out.append(token).append(".").append(account_thumbprint);
    return out;
}

std::vector<PendingChallengeRow> challenge_insert_rows(std::span<const Challenge> challenges) {
    std::vector<PendingChallengeRow> rows;
    rows.reserve(challenges.size());
    for (const Challenge& challenge : challenges) {
        // All three fields are strings, so a swapped order would still compile.
        rows.push_back({challenge.id, std::string(to_string(challenge.type)), challenge.token});
    }
    return rows;
}

}  // namespace drelm::acme::engine
