#pragma once
// The server's store of authorizations and challenges, kept in the shared state behind one
// asynchronous reader-writer lock that covers all of it. The lock is the caller's; reads need its
// shared side, every operation that changes the store its exclusive side. Nothing here is written
// to disk.
//
// Each challenge is held once, in its authorization's list, which is always current: a recorded
// outcome or a deactivation changes the listed challenge itself. Beside the authorizations, keyed
// by id, the store keeps an index from each challenge's id to its place in that list.
//
// The store bounds itself when an authorization is added (there is no timer): from 100,000
// stored authorizations on, every insert first removes a few of them: the authorizations that
// have expired, earliest first, and then, while more than 99,999 remain, finished ones (invalid,
// deactivated, expired or revoked), those expiring first; at most four in all per insert.
// Pending and valid ones that have not expired always stay. Challenges go together with their
// authorization. Removing more per insert than an insert adds keeps the store at the threshold
// while it holds candidates, and never removing a large batch at once keeps every insert's cost
// small and the same; the expiry-ordered indexes make each removal cost the same with a million
// entries as with a thousand.
//
// Status changes go through the store, which refuses those an authorization may not make
// (`may_change_status`) and records a challenge's outcome only while its authorization still
// takes challenge responses (`accepts_challenge_response`): a deactivated, revoked, invalid or
// expired authorization never becomes valid again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "acme/engine/authorization.hpp"
#include "acme/engine/challenge.hpp"
#include "acme/state/string_map.hpp"
#include "base/kind_error.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace drelm::acme::engine {

// From this many stored authorizations on, an insert sweeps first.
inline constexpr std::size_t kAuthorizationSweepThreshold = 100'000;
// At most this many authorizations, expired and finished together, are removed by one sweep.
inline constexpr std::size_t kAuthorizationsRemovedPerSweep = 4;

struct AuthorizationMapsErrorKinds {
    enum class Kind : std::uint8_t {
        NotFound,             // no stored record with that id
        StatusChangeRefused,  // the authorization may not move to that status
        ResponseRefused,      // the challenge's authorization no longer takes responses
    };
    static constexpr std::array<base::ErrorKindText, 3> kTexts{{
        {"NotFound", "Not found: {}"},
        {"StatusChangeRefused", "Status change refused: {}"},
        {"ResponseRefused", "Challenge response refused: {}"},
    }};
};

class AuthorizationMapsError : public base::KindError<AuthorizationMapsErrorKinds> {
public:
    using KindError::KindError;
};

class AuthorizationMaps {
public:
    AuthorizationMaps() = default;
    // The indexes point into the maps' own nodes: moving keeps them, copying would not.
    AuthorizationMaps(const AuthorizationMaps&) = delete;
    AuthorizationMaps& operator=(const AuthorizationMaps&) = delete;
    AuthorizationMaps(AuthorizationMaps&&) = default;
    AuthorizationMaps& operator=(AuthorizationMaps&&) = default;

    // Sweeps when due (see above, with the clock read once), then stores the authorization with
    // its challenges, replacing an entry of the same id (whose challenges then leave the index).
    // A challenge whose id another stored authorization lists is found in the new one from then
    // on. Returns the stored authorization, valid until the store next changes.
    const Authorization& insert_authorization_evicting_expired(Authorization authz);
    const Authorization& insert_authorization_evicting_expired(Authorization authz, base::UtcTime now);

    // Copies of the stored records.
    std::optional<Challenge> get_challenge(std::string_view id) const;
    std::optional<Authorization> get_authorization(std::string_view id) const;

    // The stored records themselves, read in place under the lock; valid until the store next
    // changes. A challenge is the one its authorization lists.
    const Challenge* find_challenge(std::string_view id) const;
    const Authorization* find_authorization(std::string_view id) const;

    // Moves an authorization to `status` when `may_change_status` allows it at `now`; returns the
    // stored record, valid until the store next changes. Fails NotFound or StatusChangeRefused,
    // changing nothing.
    base::Result<const Authorization*, AuthorizationMapsError> set_authorization_status(std::string_view id,
                                                                                        AuthorizationStatus status,
                                                                                        base::UtcTime now);
    // Records `status`, `validated` and `error` on the stored challenge `id` (its other fields stay
    // as stored) when its authorization still takes challenge responses at `now`; returns the
    // stored challenge, valid until the store next changes. Fails NotFound or ResponseRefused,
    // changing nothing.
    base::Result<const Challenge*, AuthorizationMapsError> record_challenge(std::string_view id, ChallengeStatus status,
                                                                            std::optional<base::UtcTime> validated,
                                                                            std::optional<Problem> error,
                                                                            base::UtcTime now);
    // The same with the status, `validated` and `error` of `challenge`, for the challenge of its
    // id; returns a copy of what is stored.
    base::Result<Challenge, AuthorizationMapsError> record_challenge(const Challenge& challenge, base::UtcTime now);

    // Deactivates a pending or valid authorization (RFC 8555 section 7.5.2): it becomes
    // deactivated, and each of its challenges that is pending or processing becomes invalid (the
    // valid and invalid ones keep their status). Returns what is stored. Fails NotFound, or
    // StatusChangeRefused for any other status, changing nothing.
    base::Result<Authorization, AuthorizationMapsError> deactivate_authorization(std::string_view id);

    // A valid pre-authorization of `account_id` for exactly this identifier that has not
    // expired at `now` (the one expiring last when there are several), for a new order to reuse;
    // the stored record, valid until the store next changes.
    const Authorization* find_reusable_preauthorization(std::string_view account_id, const Identifier& identifier,
                                                        base::UtcTime now) const;

    std::size_t authorization_count() const { return authorizations_.size(); }
    std::size_t challenge_count() const { return challenges_.size(); }

private:
    // (expires, id), the id viewing the key of the authorization's node, which does not move.
    using ExpiryKey = std::pair<base::UtcTime, std::string_view>;
    using AuthorizationMap = state::StringMap<Authorization>;
    // Where a challenge lives: the node of its authorization (nodes do not move) and its position
    // in the authorization's list.
    struct ChallengePlace {
        AuthorizationMap::value_type* entry;
        std::size_t index;
        Challenge& challenge() const { return entry->second.challenges[index]; }
    };
    // Keyed by a view of the listed challenge's own id. A stored list is never resized or
    // reordered: it leaves the index before its authorization is replaced or removed.
    using ChallengeIndex = std::unordered_map<std::string_view, ChallengePlace, state::TextHash, std::equal_to<>>;

    void sweep(base::UtcTime now);
    void remove_with_challenges(AuthorizationMap::iterator entry);
    void index_status(const AuthorizationMap::value_type& entry);
    void unindex_status(const AuthorizationMap::value_type& entry);
    void index_challenges(AuthorizationMap::value_type& entry);
    // Only the index entries that point into this authorization: one of the same challenge id
    // stored later stays.
    void unindex_challenges(const AuthorizationMap::value_type& entry);

    AuthorizationMap authorizations_;
    ChallengeIndex challenges_;
    std::set<ExpiryKey> by_expiry_;           // every stored authorization
    std::set<ExpiryKey> finished_by_expiry_;  // those whose status is finished
    // Valid pre-authorizations by account and identifier (see reuse_key in the .cpp).
    state::StringMap<std::set<ExpiryKey>> valid_preauthorizations_;
};

}  // namespace drelm::acme::engine
