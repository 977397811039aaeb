#pragma once
// ACME challenges (RFC 8555 sections 7.1.5 and 8): one validation method offered for one
// authorization, with its random token, its URL, its state, the JSON object clients see, and the
// row the database keeps of a new one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/state/problem.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace drelm::acme::engine {

using state::Identifier;
using state::Problem;

enum class ChallengeType : std::uint8_t { Http01, Dns01, TlsAlpn01 };
// "http-01", "dns-01", "tls-alpn-01".
std::string_view to_string(ChallengeType type);
std::optional<ChallengeType> challenge_type_from_string(std::string_view text);

enum class ChallengeStatus : std::uint8_t { Pending, Processing, Valid, Invalid };
// "pending", "processing", "valid", "invalid".
std::string_view to_string(ChallengeStatus status);
std::optional<ChallengeStatus> challenge_status_from_string(std::string_view text);

// Random bytes in a token (43 characters of base64url).
inline constexpr std::size_t kChallengeTokenBytes = 32;

// A time as ACME JSON writes it: RFC 3339 in UTC ending in "Z", the fraction left out when it is
// zero, else with 3, 6 or 9 digits, whichever is exact ("2025-03-01T10:20:30.250Z").
std::string acme_time_text(base::UtcTime time);

struct Challenge {
    std::string id;  // UUID version 4, lower-case hyphenated
    ChallengeType type = ChallengeType::Http01;
    std::string url;  // "{external_url}/chall/{id}"
    ChallengeStatus status = ChallengeStatus::Pending;
    std::string token;
    std::optional<base::UtcTime> validated;  // when it became valid
    std::optional<Problem> error;            // why validation failed
    std::string authz_id;                    // the authorization it belongs to

    // A new pending challenge under a fresh id with a fresh token from the operating system's
    // random source; the base URL is used as given, no slash added or removed. The process stops
    // with "Error: ..." when the random source fails: a token must never be guessable.
    static Challenge create(ChallengeType type, std::string authz_id, std::string_view base_url);
    // The same from a given id and token.
    static Challenge create_with(std::string id, std::string token, ChallengeType type, std::string authz_id,
                                 std::string_view base_url);

    // The challenge object: "type", "url", "status", "token", then "validated" and "error" only
    // when set; never a null member. The ids stay out of it.
    nlohmann::ordered_json to_json() const;
    // Appends the object to `out` as compact JSON. Fails with the JSON writer's text (a field that
    // is not UTF-8), leaving `out` as it was.
    base::Result<void, std::string> serialize(std::string& out) const;

    bool operator==(const Challenge&) const = default;
};

// The challenges offered for a (normalized) identifier, in offer order: a wildcard name
// ("*." first) gets dns-01 only, an IP address http-01 and tls-alpn-01, any other name http-01,
// dns-01 and tls-alpn-01. The list is a constant of the program's.
std::span<const ChallengeType> offered_challenge_types(const Identifier& identifier);
// The most challenges offered for one identifier.
inline constexpr std::size_t kMaxOfferedChallenges = 3;

// What every validation method proves (RFC 8555 section 8.1): the token, ".", and the account's
// key thumbprint as stored with the account.
std::string key_authorization(std::string_view token, std::string_view account_thumbprint);

// What the database keeps of a new challenge.
struct PendingChallengeRow {
    std::string challenge_id;
    std::string type;  // the type's text
    std::string token;
    bool operator==(const PendingChallengeRow&) const = default;
};

// One row per challenge, in list order.
std::vector<PendingChallengeRow> challenge_insert_rows(std::span<const Challenge> challenges);

}  // namespace drelm::acme::engine
