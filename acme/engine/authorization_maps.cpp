/*
 * Keeps one map of authorizations and four indexes over it in step, so that finding a challenge,
 * choosing what to evict and looking for a reusable pre-authorization need no walk over the whole
 * store. The indexes hold views and pointers into the map's nodes rather than copies of the
 * records. A change to a field that an index is built from therefore follows a fixed order: take
 * the old entries out, change the record, index it again. Lookups and recorded challenge outcomes
 * leave the indexes as they are.
 */
#include "acme/engine/authorization_maps.hpp"

#include <vector>

#include <fmt/format.h>

namespace drelm::acme::engine {
namespace {

// Decides membership in the reuse index. Both index_status and unindex_status ask it, so a field
// it reads may change only between those two calls; otherwise an entry stays behind or is never
// added. An authorization without an account is left out, as nobody could claim it.
bool reusable_kind(const Authorization& authz) {
    return authz.is_preauthorization() && !authz.account_id.empty() && authz.status == AuthorizationStatus::Valid;
}

// The account and the identifier, separated by a byte that none of them can hold.
std::string reuse_key(std::string_view account_id, const Identifier& identifier) {
    std::string key;
    // The two extra bytes are the separators: "acct-1", "dns" and "a.example" take 6 + 3 + 9 + 2 =
    // 20. Without separators, account "a" with type "bc" and account "ab" with type "c" would give
    // the same key.
    key.reserve(account_id.size() + identifier.type.size() + identifier.value.size() + 2);
    key.append(account_id).push_back('\0');
    key.append(identifier.type).push_back('\0');
    key.append(identifier.value);
    return key;
}

}  // namespace

const Authorization& AuthorizationMaps::insert_authorization_evicting_expired(Authorization authz) {
    return insert_authorization_evicting_expired(std::move(authz), base::UtcTime::now());
}

const Authorization& AuthorizationMaps::insert_authorization_evicting_expired(Authorization authz,
                                                                             base::UtcTime now) {
    // Sweeping comes before the lookup below because it may remove the very entry about to be
    // replaced, which would leave `entry` dangling. It also means that an insert never evicts its
    // own authorization, even one already expired or finished.
    if (authorizations_.size() >= kAuthorizationSweepThreshold) sweep(now);

    // An id already held keeps its node and key string, so only the value is replaced.
    auto [entry, added] = authorizations_.try_emplace(authz.id);
    if (!added) {
        // The old record's index entries are found through its own challenges, status and expiry,
        // so they must go before the assignment overwrites these.
        unindex_challenges(*entry);
        unindex_status(*entry);
        by_expiry_.erase({entry->second.expires, entry->first});
    }
    entry->second = std::move(authz);
    // New authorizations nearly always expire last: the hint makes that insert constant time.
    by_expiry_.emplace_hint(by_expiry_.end(), entry->second.expires, entry->first);
    index_status(*entry);
    index_challenges(*entry);
    return entry->second;
}

// The first pass runs to its limit even once the store is below the threshold; the second stops
// there. With 100,003 stored, one expired and plenty finished, the first pass leaves 100,002, the
// second takes three more to reach 99,999, and the insert makes it 100,000.
void AuthorizationMaps::sweep(base::UtcTime now) {
    std::size_t removed = 0;
    // Authorizations that expired before now, earliest first.
    for (; removed < kAuthorizationsRemovedPerSweep && !by_expiry_.empty() && by_expiry_.begin()->first < now;
         ++removed) {
        // The lookup needs no check for a miss: an authorization enters and leaves by_expiry_
        // together with its node.
        remove_with_challenges(authorizations_.find(by_expiry_.begin()->second));
    }
    // Then finished ones that expire first, while the store is still full.
    for (; removed < kAuthorizationsRemovedPerSweep && authorizations_.size() >= kAuthorizationSweepThreshold &&
           !finished_by_expiry_.empty();
         ++removed) {
        remove_with_challenges(authorizations_.find(finished_by_expiry_.begin()->second));
    }
}

void AuthorizationMaps::remove_with_challenges(AuthorizationMap::iterator entry) {
    // The node goes last: the set keys view its id and the challenge keys view strings in its
    // list, and erasing from the indexes still compares those strings. The id in the expiry key
    // also picks the right entry among several that expire at the same instant.
    unindex_challenges(*entry);
    unindex_status(*entry);
    by_expiry_.erase({entry->second.expires, entry->first});
    authorizations_.erase(entry);
}

void AuthorizationMaps::index_challenges(AuthorizationMap::value_type& entry) {
    const std::vector<Challenge>& listed = entry.second.challenges;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const ChallengePlace place{&entry, i};
        // try_emplace leaves a key that is already present untouched. Assigning only the new place
        // would keep a key viewing a string in another authorization, left dangling once that one
        // is removed. When one list holds the same id twice, the later position wins.
        const auto [at, added] = challenges_.try_emplace(listed[i].id, place);
        if (added) continue;
        // Held before under the same id: the key must view this challenge's id from now on.
        challenges_.erase(at);
        challenges_.emplace(listed[i].id, place);
    }
}

void AuthorizationMaps::unindex_challenges(const AuthorizationMap::value_type& entry) {
    for (const Challenge& challenge : entry.second.challenges) {
        const auto at = challenges_.find(challenge.id);
        // The id may be missing, for instance when the list names it twice and the first pass has
        // erased it, or may now belong to another authorization, which the node address tells
        // apart.
        if (at != challenges_.end() && at->second.entry == &entry) challenges_.erase(at);
    }
}

void AuthorizationMaps::index_status(const AuthorizationMap::value_type& entry) {
    const Authorization& authz = entry.second;
    const ExpiryKey key{authz.expires, entry.first};
    // Authorizations mostly finish in the order they were made, so the hint usually holds.
    if (is_finished(authz.status)) finished_by_expiry_.emplace_hint(finished_by_expiry_.end(), key);
    // The first valid pre-authorization for this account and identifier creates the set.
    if (reusable_kind(authz)) valid_preauthorizations_[reuse_key(authz.account_id, authz.identifier)].insert(key);
}

// Rebuilds the keys that index_status made, so it must run while status, expiry, account and
// identifier are still the ones indexed.
void AuthorizationMaps::unindex_status(const AuthorizationMap::value_type& entry) {
    const Authorization& authz = entry.second;
    const ExpiryKey key{authz.expires, entry.first};
    if (is_finished(authz.status)) finished_by_expiry_.erase(key);
    if (reusable_kind(authz)) {
        const auto found = valid_preauthorizations_.find(reuse_key(authz.account_id, authz.identifier));
        if (found != valid_preauthorizations_.end()) {
            found->second.erase(key);
            // Dropping the empty set keeps this map from growing with every account and identifier
            // ever seen.
            if (found->second.empty()) valid_preauthorizations_.erase(found);
        }
    }
}

const Challenge* AuthorizationMaps::find_challenge(std::string_view id) const {
    const auto found = challenges_.find(id);
    return found == challenges_.end() ? nullptr : &found->second.challenge();
}

const Authorization* AuthorizationMaps::find_authorization(std::string_view id) const {
    const auto found = authorizations_.find(id);
    return found == authorizations_.end() ? nullptr : &found->second;
}

std::optional<Challenge> AuthorizationMaps::get_challenge(std::string_view id) const {
    const Challenge* found = find_challenge(id);
    if (found == nullptr) return std::nullopt;
    return *found;
}

std::optional<Authorization> AuthorizationMaps::get_authorization(std::string_view id) const {
    const Authorization* found = find_authorization(id);
    if (found == nullptr) return std::nullopt;
    return *found;
}

base::Result<const Authorization*, AuthorizationMapsError> AuthorizationMaps::set_authorization_status(
    std::string_view id, AuthorizationStatus status, base::UtcTime now) {
    const auto entry = authorizations_.find(id);
    if (entry == authorizations_.end()) {
        return base::Err(AuthorizationMapsError(AuthorizationMapsError::Kind::NotFound,
                                                fmt::format("authorization {}", id)));
    }
    if (!may_change_status(entry->second, status, now)) {
        // Expiry is named only for a move to valid, the one change it can block. A pending
        // authorization then reads "is pending past its expiry and cannot become valid".
        const bool expired = status == AuthorizationStatus::Valid && is_expired(entry->second, now);
        return base::Err(AuthorizationMapsError(
            AuthorizationMapsError::Kind::StatusChangeRefused,
            fmt::format("authorization {} is {}{} and cannot become {}", id, to_string(entry->second.status),
                        expired ? " past its expiry" : "", to_string(status))));
    }
    // by_expiry_ is left alone because the expiry does not change. A change to the same status
    // just puts the same entries back. The listed challenges keep their statuses here, unlike in
    // deactivate_authorization.
    unindex_status(*entry);
    entry->second.status = status;
    index_status(*entry);
    return &entry->second;
}

base::Result<const Challenge*, AuthorizationMapsError> AuthorizationMaps::record_challenge(
    std::string_view id, ChallengeStatus status, std::optional<base::UtcTime> validated, std::optional<Problem> error,
    base::UtcTime now) {
    const auto stored = challenges_.find(id);
    if (stored == challenges_.end()) {
        return base::Err(AuthorizationMapsError(AuthorizationMapsError::Kind::NotFound,
                                                fmt::format("challenge {}", id)));
    }
    const AuthorizationMap::value_type& authz = *stored->second.entry;
    // Checked before anything is written, so a refusal leaves the challenge as it was.
    if (!accepts_challenge_response(authz.second, now)) {
        const bool expired = is_expired(authz.second, now);
        return base::Err(AuthorizationMapsError(
            AuthorizationMapsError::Kind::ResponseRefused,
            fmt::format("authorization {} is {}{}", authz.first, to_string(authz.second.status),
                        expired ? " and past its expiry" : "")));
    }
    Challenge& challenge = stored->second.challenge();
    // None of these fields is part of an index key, so nothing is indexed again. The authorization
    // itself stays pending; moving it to valid or invalid takes a separate
    // set_authorization_status call.
    challenge.status = status;
    challenge.validated = validated;
    challenge.error = std::move(error);
    return &challenge;
}

base::Result<Challenge, AuthorizationMapsError> AuthorizationMaps::record_challenge(const Challenge& challenge,
                                                                                    base::UtcTime now) {
    auto recorded = record_challenge(challenge.id, challenge.status, challenge.validated, challenge.error, now);
    if (!recorded) return base::Err(std::move(recorded).error());
    // The first dereference opens the result, the second copies the stored challenge.
    return **recorded;
}

base::Result<Authorization, AuthorizationMapsError> AuthorizationMaps::deactivate_authorization(std::string_view id) {
    const auto entry = authorizations_.find(id);
    if (entry == authorizations_.end()) {
        return base::Err(AuthorizationMapsError(AuthorizationMapsError::Kind::NotFound,
                                                fmt::format("authorization {}", id)));
    }
    const AuthorizationStatus from = entry->second.status;
    // No clock is needed: a pending or valid authorization can be deactivated even after its
    // expiry. A second call for the same id is refused.
    if (from != AuthorizationStatus::Pending && from != AuthorizationStatus::Valid) {
        return base::Err(AuthorizationMapsError(
            AuthorizationMapsError::Kind::StatusChangeRefused,
            fmt::format("authorization {} is {} and cannot become deactivated", id, to_string(from))));
    }
    // Must precede the status change: a valid pre-authorization has to leave the reuse index,
    // which is found by its old status. index_status then files it among the finished ones, where
    // a sweep may take it.
    unindex_status(*entry);
    for (Challenge& challenge : entry->second.challenges) {
        ChallengeStatus& status = challenge.status;
        if (status == ChallengeStatus::Pending || status == ChallengeStatus::Processing) status = ChallengeStatus::Invalid;
    }
    entry->second.status = AuthorizationStatus::Deactivated;
    index_status(*entry);
    return entry->second;
}

const Authorization* AuthorizationMaps::find_reusable_preauthorization(std::string_view account_id,
                                                                       const Identifier& identifier,
                                                                       base::UtcTime now) const {
    const auto found = valid_preauthorizations_.find(reuse_key(account_id, identifier));
    if (found == valid_preauthorizations_.end() || found->second.empty()) return nullptr;
    // The set is ordered by expiry, so its last entry outlives the others and one comparison
    // settles them all. With entries expiring in one and two hours, the second is returned until
    // two hours have passed, and after that nothing is.
    const ExpiryKey& latest = *found->second.rbegin();
    if (latest.first < now) return nullptr;
    return find_authorization(latest.second);
}

}  // namespace drelm::acme::engine
