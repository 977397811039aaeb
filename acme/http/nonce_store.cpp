/*
 * Issues random single-use nonces and redeems each at most once within its lifetime. A map holds
 * the live nonces, while a queue remembers creation order for expiry and eviction; one mutex
 * guards both. Redeeming erases only the map entry, so queue entries can go stale and are
 * recognised by a missing nonce or a different sequence number.
 */
#include "acme/http/nonce_store.hpp"

#include <array>
#include <cstdint>

#include "base/encoding.hpp"
#include "base/random.hpp"

namespace drelm::acme::http {

NonceStore::NonceStore(std::size_t max_nonces, Now now)
    : max_nonces_(max_nonces), now_(std::move(now)), last_cleanup_(now_()) {}

std::chrono::nanoseconds NonceStore::age(Clock::time_point now, Clock::time_point created) {
    // A clock that steps back gives age zero instead of a negative one.
    return now > created ? now - created : std::chrono::nanoseconds::zero();
}

std::string NonceStore::issue_nonce() {
    std::array<std::uint8_t, 32> random{};
    base::fill_random_or_exit(random);
    std::string nonce = base::base64url_encode(random);

    std::lock_guard lock(mutex_);
    // The instant is read under the lock, so the queue's order is the order of creation.
    const Clock::time_point now = now_();
    if (age(now, last_cleanup_) >= kDefaultCleanupInterval) {
        for (;;) {
            // Clearing stale entries first guarantees that the find below succeeds.
            drop_stale_front();
            if (order_.empty()) break;
            const auto oldest = nonces_.find(order_.front().nonce);
            if (age(now, oldest->second.created) <= kDefaultTtl) break;
            nonces_.erase(oldest);
            order_.pop_front();
        }
        last_cleanup_ = now;
    }
    if (nonces_.size() >= max_nonces_) {
        // With a limit of 10, the tenth live nonce triggers five evictions, leaving six after the
        // insert.
        for (std::size_t evict = max_nonces_ / 2; evict > 0 && !nonces_.empty(); --evict) drop_oldest();
    }
    const std::uint64_t sequence = next_sequence_++;
    nonces_.insert_or_assign(nonce, Issued{now, sequence});
    order_.push_back(Queued{nonce, sequence});
    return nonce;
}

bool NonceStore::consume_nonce(std::string_view nonce) {
    std::lock_guard lock(mutex_);
    const auto entry = nonces_.find(nonce);
    if (entry == nonces_.end()) return false;
    const bool fresh = age(now_(), entry->second.created) <= kDefaultTtl;
    // Erased even when expired, so a second attempt fails either way.
    nonces_.erase(entry);
    compact_if_sparse();
    return fresh;
}

std::size_t NonceStore::size() const {
    std::lock_guard lock(mutex_);
    return nonces_.size();
}

void NonceStore::drop_stale_front() {
    while (!order_.empty()) {
        const auto entry = nonces_.find(order_.front().nonce);
        if (entry != nonces_.end() && entry->second.sequence == order_.front().sequence) return;
        order_.pop_front();
    }
}

// The caller holds the mutex and ensures that a live nonce exists, so the queue still has a front
// after the stale entries go.
void NonceStore::drop_oldest() {
    drop_stale_front();
    nonces_.erase(order_.front().nonce);
    order_.pop_front();
}

void NonceStore::compact_if_sparse() {
    // Redeemed nonces leave their queue entries behind; once they outnumber the live ones the
    // queue is rebuilt, a cost paid for by the redemptions that made it sparse.
    if (order_.size() < 1024 || order_.size() < 2 * nonces_.size()) return;
    std::deque<Queued> live;
    for (auto& queued : order_) {
        const auto entry = nonces_.find(queued.nonce);
        if (entry != nonces_.end() && entry->second.sequence == queued.sequence) live.push_back(std::move(queued));
    }
    order_.swap(live);
}

}  // namespace drelm::acme::http
